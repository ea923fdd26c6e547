#include "storage/image.hpp"

#include <array>

namespace quorvel {

namespace {

constexpr std::array<std::string_view, kImageOrientationVariantCount> kOrientationNames = {
    "Vertical",   "Horizontal",
    "MirrorHorizontal", "Rotate180",
    "MirrorVertical",   "MirrorHorizontalAndRotate270CW",
    "Rotate90CW",       "MirrorHorizontalAndRotate90CW",
    "Rotate270CW",
};

}  // namespace

std::optional<ImageOrientation> image_orientation_from_value(std::int64_t value) {
  if (value < 0 || value >= static_cast<std::int64_t>(kImageOrientationVariantCount)) return std::nullopt;
  return static_cast<ImageOrientation>(value);
}

std::string_view image_orientation_name(ImageOrientation orientation) {
  return kOrientationNames[static_cast<std::size_t>(orientation)];
}

void encode(Writer& w, const ImageOrientation& orientation) { w.variant(static_cast<std::uint32_t>(orientation)); }

void decode(Reader& r, ImageOrientation& orientation) {
  orientation = static_cast<ImageOrientation>(r.variant(kImageOrientationVariantCount));
}

std::string debug_string(const ImageOrientation& orientation) {
  return std::string(image_orientation_name(orientation));
}

}  // namespace quorvel
