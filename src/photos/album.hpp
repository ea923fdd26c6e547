#pragma once
// A photo album, only ever loaded from its stored list.

#include <cstdint>
#include <string_view>
#include <vector>

#include "encoding/compact.hpp"

namespace quorvel::photos {

struct Album {
  static constexpr std::uint16_t type_id = 101;
  static constexpr std::string_view type_name = "quorvel::photos::album::Album";

  std::uint32_t id = 0;
  // In album order.
  std::vector<std::uint32_t> photo_ids;

  QUORVEL_RECORD(Album, id, photo_ids)
};

}  // namespace quorvel::photos
