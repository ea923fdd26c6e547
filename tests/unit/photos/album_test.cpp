#include "photos/album.hpp"

#include <gtest/gtest.h>

namespace quorvel::photos {
namespace {

TEST(PhotoAlbumRecord, KeepsPhotosInAlbumOrder) {
  Album album{9, {7, 3}};
  EXPECT_EQ(encode_compact(album), (Bytes{0x09, 0x02, 0x07, 0x03}));
  EXPECT_EQ(decode_compact<Album>(Bytes{0x09, 0x02, 0x07, 0x03}), album);
  EXPECT_EQ(debug_value(album), "Album { id: 9, photo_ids: [7, 3] }");
}

}  // namespace
}  // namespace quorvel::photos
