#pragma once
// A music artist.

#include <cstdint>
#include <string>
#include <string_view>

#include "encoding/compact.hpp"

namespace quorvel {

struct Artist {
  static constexpr std::uint16_t type_id = 203;
  static constexpr std::string_view type_name = "quorvel::audio::artist::Artist";

  std::uint32_t id = 0;
  std::string name;

  QUORVEL_RECORD(Artist, id, name)
};

}  // namespace quorvel
