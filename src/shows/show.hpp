#pragma once
// A show: one video with its metadata and its poster.

#include <cstdint>
#include <string>
#include <string_view>

#include "encoding/compact.hpp"
#include "shows/show_metadata.hpp"

namespace quorvel {

struct Show {
  static constexpr std::uint16_t type_id = 300;
  static constexpr std::string_view type_name = "quorvel::shows::show::Show";

  std::uint32_t id = 0;
  std::string show_title;
  std::uint32_t video_id = 0;
  ShowMetadata metadata;
  std::uint32_t poster_img_id = 0;

  QUORVEL_RECORD(Show, id, show_title, video_id, metadata, poster_img_id)
};

}  // namespace quorvel
