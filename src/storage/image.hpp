#pragma once
// An image's content: the block that holds or references its bytes, its
// kind and its orientation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/compact.hpp"
#include "storage/mime_type.hpp"

namespace quorvel {

// The Exif orientation value; 0 is not an Exif value and stands for a file
// that states none.
enum class ImageOrientation : std::uint8_t {
  Vertical = 0,
  Horizontal = 1,
  MirrorHorizontal = 2,
  Rotate180 = 3,
  MirrorVertical = 4,
  MirrorHorizontalAndRotate270CW = 5,
  Rotate90CW = 6,
  MirrorHorizontalAndRotate90CW = 7,
  Rotate270CW = 8,
};

inline constexpr std::uint32_t kImageOrientationVariantCount = 9;

// The orientation with that number, none above 8 (or below 0).
std::optional<ImageOrientation> image_orientation_from_value(std::int64_t value);
std::string_view image_orientation_name(ImageOrientation orientation);

// Encoded as its variant index, which is its value.
void encode(Writer& w, const ImageOrientation& orientation);
void decode(Reader& r, ImageOrientation& orientation);
std::string debug_string(const ImageOrientation& orientation);

struct Image {
  static constexpr std::uint16_t type_id = 2;
  static constexpr std::string_view type_name = "quorvel::storage::image::Image";

  std::uint32_t id = 0;
  std::uint32_t block_id = 0;
  MimeType mime_type = MimeType::Jpeg;
  ImageOrientation orientation = ImageOrientation::Vertical;

  QUORVEL_RECORD(Image, id, block_id, mime_type, orientation)
};

}  // namespace quorvel
