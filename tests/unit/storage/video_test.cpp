#include "storage/video.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(VideoRecord, StoredFormAndDebugPrint) {
  std::vector<Video> list = {Video{1, 302, MimeType::Mkv, {1920, 1080}}};
  const Bytes stored = {0x01, 0x01, 0xAE, 0x02, 0x0D, 0x80, 0x0F, 0xB8, 0x08};
  EXPECT_EQ(encode_compact(list), stored);
  EXPECT_EQ(decode_compact<std::vector<Video>>(stored), list);
  EXPECT_EQ(debug_value(list[0]),
            "Video { id: 1, block_id: 302, mime_type: Mkv, resolution: Resolution { width: 1920, height: 1080 } }");
  EXPECT_EQ(decode_compact<std::vector<Video>>(Bytes{0x01, 0x01, 0xAE, 0x02, 0x10, 0x00, 0x00}).error(),
            DecodeError::InvalidValue);
}

}  // namespace
}  // namespace quorvel
