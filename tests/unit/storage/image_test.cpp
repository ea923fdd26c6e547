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

// The stored form of a whole image is in the table of db/stored_records_test.
TEST(ImageRecord, AnOrientationPastEightIsRefused) {
  EXPECT_EQ(decode_compact<std::vector<Image>>(Bytes{0x01, 0x03, 0xAD, 0x02, 0x00, 0x09}).error(),
            DecodeError::InvalidValue);
}

}  // namespace
}  // namespace quorvel
