#include "imports/media_preview.hpp"

#include <gtest/gtest.h>
#include "unit/support/printers.hpp"
#include "unit/support/bytes.hpp"

namespace quorvel {

namespace {

// An unsigned LEB128 varint, written out independently of the encoder.
Bytes varint(std::uint64_t v) {
  Bytes out;
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    out.push_back(v ? (byte | 0x80) : byte);
  } while (v);
  return out;
}

using testing::concat;

TEST(MediaPreview, ShowPreviewLayout) {
  ShowMetadata metadata = MovieMetadata{Movie{"Film", ReleaseDate::Year{2019}, 90.5}};
  MediaPreview preview = ShowPreview{make_content_id(300, 7), MimeType::Mp4, {1280, 720}, metadata,
                                     PreviewImage{make_content_id(2, 3), MimeType::Png, ImageOrientation::Rotate180}};
  Bytes expected = concat({{0x00}, varint(make_content_id(300, 7)), {14}, {0x80, 0x0A, 0xD0, 0x05},
                        encode_compact(metadata), {0x01}, varint(make_content_id(2, 3)), {0x01, 0x03}});
  EXPECT_EQ(encode_compact(preview), expected);
  EXPECT_EQ(decode_compact<MediaPreview>(expected), preview);
  EXPECT_EQ(preview.content_id(), make_content_id(300, 7));
}

TEST(MediaPreview, TrackPreviewLayout) {
  TrackPreview track;
  track.content_id = make_content_id(200, 5);
  track.track_title = "T";
  track.album_title = "Al";
  track.artist_name = "Ar";
  track.duration = Duration{200, 0};
  track.track_number = 3;
  track.release_year = 2001;
  track.album_disc_to_track_count_map = std::map<std::uint16_t, std::uint16_t>{{1, 12}};
  MediaPreview preview = track;
  Bytes expected = concat({{0x01}, varint(make_content_id(200, 5)), {0x00},
                        {0x01, 'T', 0x02, 'A', 'l', 0x02, 'A', 'r'}, {0xC8, 0x01, 0x00},
                        {0x01, 0x03}, {0x00}, {0x01, 0xD1, 0x0F}, {0x01, 0x01, 0x01, 0x0C}});
  EXPECT_EQ(encode_compact(preview), expected);
  EXPECT_EQ(decode_compact<MediaPreview>(expected), preview);
}

TEST(MediaPreview, RefusesAnUnknownVariantOrKind) {
  EXPECT_EQ(decode_compact<MediaPreview>(Bytes{0x02}).error(), DecodeError::InvalidValue);
  // A show preview whose video kind has no variant 16.
  EXPECT_EQ(decode_compact<MediaPreview>(Bytes{0x00, 0x01, 16}).error(), DecodeError::InvalidValue);
  EXPECT_EQ(decode_compact<MediaPreview>(Bytes{0x01, 0x01}).error(), DecodeError::TruncatedInput);
}

}  // namespace
}  // namespace quorvel
