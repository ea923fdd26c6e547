#include "storage/image.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ImageOrientation, ValuesAndNames) {
  const std::vector<const char*> names = {"Vertical",
                                          "Horizontal",
                                          "MirrorHorizontal",
                                          "Rotate180",
                                          "MirrorVertical",
                                          "MirrorHorizontalAndRotate270CW",
                                          "Rotate90CW",
                                          "MirrorHorizontalAndRotate90CW",
                                          "Rotate270CW"};
  ASSERT_EQ(names.size(), kImageOrientationVariantCount);
  for (std::uint8_t value = 0; value < names.size(); ++value) {
    SCOPED_TRACE(names[value]);
    auto orientation = image_orientation_from_value(value);
    ASSERT_TRUE(orientation.has_value());
    EXPECT_EQ(static_cast<std::uint8_t>(*orientation), value);
    EXPECT_EQ(debug_string(*orientation), names[value]);
    EXPECT_EQ(encode_compact(*orientation), Bytes{value});
  }
  EXPECT_EQ(image_orientation_from_value(9), std::nullopt);
  EXPECT_EQ(image_orientation_from_value(-1), std::nullopt);
  EXPECT_EQ(decode_compact<ImageOrientation>(Bytes{9}).error(), DecodeError::InvalidValue);
}

TEST(ImageRecord, StoredFormAndDebugPrint) {
  std::vector<Image> list = {Image{3, 301, MimeType::Jpeg, ImageOrientation::Horizontal}};
  const Bytes stored = {0x01, 0x03, 0xAD, 0x02, 0x00, 0x01};
  EXPECT_EQ(encode_compact(list), stored);
  EXPECT_EQ(decode_compact<std::vector<Image>>(stored), list);
  EXPECT_EQ(debug_value(list[0]), "Image { id: 3, block_id: 301, mime_type: Jpeg, orientation: Horizontal }");
  // An orientation index past 8 is refused when read back.
  EXPECT_EQ(decode_compact<std::vector<Image>>(Bytes{0x01, 0x03, 0xAD, 0x02, 0x00, 0x09}).error(),
            DecodeError::InvalidValue);
}

}  // namespace
}  // namespace quorvel
