#include "shows/show.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ShowRecord, StoredFormEmbedsTheMetadataBytes) {
  Show show{1, "A", 1, MovieMetadata{Movie{"A", ReleaseDate::Year{2001}, 5.0}}, 3};
  const Bytes stored = {0x01, 0x01, 0x01, 0x41, 0x01, 0x00, 0x01, 0x41, 0x00, 0xD1,
                        0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x40, 0x03};
  EXPECT_EQ(encode_compact(std::vector<Show>{show}), stored);
  EXPECT_EQ(decode_compact<std::vector<Show>>(stored), std::vector<Show>{show});
  EXPECT_EQ(debug_value(show),
            "Show { id: 1, show_title: \"A\", video_id: 1, metadata: MovieMetadata(Movie { title: \"A\", "
            "release_date: Year(2001), duration_in_seconds: 5.0 }), poster_img_id: 3 }");
}

TEST(ShowRecord, BadMetadataFailsTheWholeRecord) {
  // The metadata's date variant is 3.
  const Bytes stored = {0x01, 0x01, 0x01, 0x41, 0x01, 0x00, 0x01, 0x41, 0x03, 0xD1,
                        0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x40, 0x03};
  EXPECT_EQ(decode_compact<std::vector<Show>>(stored).error(), DecodeError::InvalidValue);
}

}  // namespace
}  // namespace quorvel
