#pragma once
// A video file's content: the block that holds or references it, its kind and
// its size in pixels.

#include <cstdint>
#include <string_view>

#include "encoding/compact.hpp"
#include "storage/mime_type.hpp"

namespace quorvel {

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  QUORVEL_RECORD(Resolution, width, height)
};

struct Video {
  static constexpr std::uint16_t type_id = 4;
  static constexpr std::string_view type_name = "quorvel::storage::video::Video";

  std::uint32_t id = 0;
  std::uint32_t block_id = 0;
  MimeType mime_type = MimeType::Mkv;
  Resolution resolution;

  QUORVEL_RECORD(Video, id, block_id, mime_type, resolution)
};

}  // namespace quorvel
