#include "audio/artist.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ArtistRecord, StoredFormAndDebugPrint) {
  std::vector<Artist> list = {Artist{1, "A"}};
  EXPECT_EQ(encode_compact(list), (Bytes{0x01, 0x01, 0x01, 0x41}));
  EXPECT_EQ(decode_compact<std::vector<Artist>>(Bytes{0x01, 0x01, 0x01, 0x41}), list);
  EXPECT_EQ(debug_value(list[0]), "Artist { id: 1, name: \"A\" }");
}

}  // namespace
}  // namespace quorvel
