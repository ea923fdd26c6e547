#include "encoding/compact.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(CompactVarint, SmallValues) {
  EXPECT_EQ(encode_compact(std::uint32_t{300}), (Bytes{0xAC, 0x02}));
}

}  // namespace
}  // namespace quorvel
