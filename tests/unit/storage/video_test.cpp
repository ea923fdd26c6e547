#include "storage/video.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The stored form of a whole video is in the table of db/stored_records_test.
TEST(VideoRecord, AMimeTypeOutOfRangeIsRefused) {
  EXPECT_EQ(decode_compact<std::vector<Video>>(Bytes{0x01, 0x01, 0xAE, 0x02, 0x10, 0x00, 0x00}).error(),
            DecodeError::InvalidValue);
}

}  // namespace
}  // namespace quorvel
