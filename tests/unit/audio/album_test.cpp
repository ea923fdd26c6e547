#include "audio/album.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(AlbumRecord, StoresTheCoverBeforeTheArtist) {
  Album album{2, "B", std::nullopt, 1, 2001, std::map<std::uint16_t, std::uint16_t>{{1, 10}}};
  const Bytes stored = {0x01, 0x02, 0x01, 0x42, 0x00, 0x01, 0x02, 0x01, 0xD1, 0x0F, 0x01, 0x01, 0x01, 0x0A};
  EXPECT_EQ(encode_compact(std::vector<Album>{album}), stored);
  EXPECT_EQ(decode_compact<std::vector<Album>>(stored), std::vector<Album>{album});

  Album without_discs = album;
  without_discs.discs.reset();
  Bytes shorter(stored.begin(), stored.end() - 4);
  shorter.push_back(0x00);
  EXPECT_EQ(encode_compact(std::vector<Album>{without_discs}), shorter);

  // A negative row id is zigzag-encoded.
  Album cover{0, "", -1, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(encode_compact(cover), (Bytes{0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}));
}

TEST(AlbumRecord, DebugPrintNamesEveryField) {
  Album album{2, "B", std::nullopt, 1, 2001, std::map<std::uint16_t, std::uint16_t>{{1, 10}}};
  EXPECT_EQ(debug_value(album),
            "Album { id: 2, title: \"B\", art_image_id: None, artist_id: Some(1), release_year: Some(2001), "
            "discs: Some({1: 10}) }");
}

}  // namespace
}  // namespace quorvel
