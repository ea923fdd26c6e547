#include "audio/album.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The stored form of a whole album is in the table of db/stored_records_test.
TEST(AlbumRecord, AbsentFieldsAndNegativeIds) {
  Album album{2, "B", std::nullopt, 1, 2001, std::map<std::uint16_t, std::uint16_t>{{1, 10}}};
  const Bytes stored = {0x01, 0x02, 0x01, 0x42, 0x00, 0x01, 0x02, 0x01, 0xD1, 0x0F, 0x01, 0x01, 0x01, 0x0A};

  Album without_discs = album;
  without_discs.discs.reset();
  Bytes shorter(stored.begin(), stored.end() - 4);
  shorter.push_back(0x00);
  EXPECT_EQ(encode_compact(std::vector<Album>{without_discs}), shorter);

  // A negative row id is zigzag-encoded.
  Album cover{0, "", -1, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(encode_compact(cover), (Bytes{0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace quorvel
