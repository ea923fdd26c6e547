#include "shows/show.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The stored form of a whole show is in the table of db/stored_records_test.
TEST(ShowRecord, BadMetadataFailsTheWholeRecord) {
  // The metadata's date variant is 3.
  const Bytes stored = {0x01, 0x01, 0x01, 0x41, 0x01, 0x00, 0x01, 0x41, 0x03, 0xD1,
                        0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x40, 0x03};
  EXPECT_EQ(decode_compact<std::vector<Show>>(stored).error(), DecodeError::InvalidValue);
}

}  // namespace
}  // namespace quorvel
