#include "audio/track.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(TrackRecord, StoredFormFollowsFieldOrder) {
  Track track{5, "C", 2, 1, 303, Duration{200, 500'000'000}, 3, std::nullopt};
  const Bytes stored = {0x01, 0x05, 0x01, 0x43, 0x01, 0x04, 0x01, 0x02, 0xAF, 0x02,
                        0xC8, 0x01, 0x80, 0xCA, 0xB5, 0xEE, 0x01, 0x01, 0x03, 0x00};
  EXPECT_EQ(encode_compact(std::vector<Track>{track}), stored);
  EXPECT_EQ(decode_compact<std::vector<Track>>(stored), std::vector<Track>{track});
  EXPECT_EQ(debug_value(track),
            "Track { id: 5, name: \"C\", album_id: Some(2), artist_id: Some(1), audio_id: 303, "
            "duration: 200.500000000s, track_number: Some(3), disc_number: None }");
}

}  // namespace
}  // namespace quorvel
