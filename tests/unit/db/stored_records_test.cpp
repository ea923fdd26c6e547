// The stored form of every record type: the bytes of a one-record list block,
// the record read back from them, and the debug print that names each field.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "audio/album.hpp"
#include "audio/artist.hpp"
#include "audio/track.hpp"
#include "photos/album.hpp"
#include "photos/photo.hpp"
#include "shows/show.hpp"
#include "storage/image.hpp"
#include "storage/video.hpp"

namespace quorvel {
namespace {

struct RecordCase {
  std::string name;
  Bytes stored;
  std::string printed;
  std::function<Bytes()> encode;
  std::function<bool(const Bytes&)> reads_back;
  std::function<std::string()> print;
};

template <class Record>
RecordCase record_case(std::string name, Record record, Bytes stored, std::string printed) {
  return RecordCase{
      std::move(name),
      std::move(stored),
      std::move(printed),
      [record] { return encode_compact(std::vector<Record>{record}); },
      [record](const Bytes& bytes) {
        auto read = decode_compact<std::vector<Record>>(bytes);
        return read && *read == std::vector<Record>{record};
      },
      [record] { return debug_value(record); },
  };
}

Bytes joined(std::initializer_list<std::string_view> parts) {
  Bytes out;
  for (std::string_view part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

photos::Photo beach_photo() {
  photos::Photo photo;
  photo.id = 1;
  photo.image_id = 2;
  photo.image_resized_512_id = 3;
  photo.user_md = photos::UserMetadata{"Beach", DateTime{0, 0}};
  photo.photo_md = photos::PhotoMetadata{std::nullopt, "Canon", 1.5, std::nullopt};
  photo.encryption_key_id = 4;
  return photo;
}

TEST(StoredRecords, EachTypeIsStoredReadBackAndPrintedFieldByField) {
  const std::vector<RecordCase> cases = {
      record_case("artist", Artist{1, "A"}, {0x01, 0x01, 0x01, 0x41}, "Artist { id: 1, name: \"A\" }"),
      // The cover comes before the artist; the disc map last.
      record_case("music album", Album{2, "B", std::nullopt, 1, 2001, std::map<std::uint16_t, std::uint16_t>{{1, 10}}},
                  {0x01, 0x02, 0x01, 0x42, 0x00, 0x01, 0x02, 0x01, 0xD1, 0x0F, 0x01, 0x01, 0x01, 0x0A},
                  "Album { id: 2, title: \"B\", art_image_id: None, artist_id: Some(1), release_year: Some(2001), "
                  "discs: Some({1: 10}) }"),
      record_case("track", Track{5, "C", 2, 1, 303, Duration{200, 500'000'000}, 3, std::nullopt},
                  {0x01, 0x05, 0x01, 0x43, 0x01, 0x04, 0x01, 0x02, 0xAF, 0x02,
                   0xC8, 0x01, 0x80, 0xCA, 0xB5, 0xEE, 0x01, 0x01, 0x03, 0x00},
                  "Track { id: 5, name: \"C\", album_id: Some(2), artist_id: Some(1), audio_id: 303, "
                  "duration: 200.500000000s, track_number: Some(3), disc_number: None }"),
      // The metadata's bytes are embedded as the catalogue column holds them.
      record_case("show", Show{1, "A", 1, MovieMetadata{Movie{"A", ReleaseDate::Year{2001}, 5.0}}, 3},
                  {0x01, 0x01, 0x01, 0x41, 0x01, 0x00, 0x01, 0x41, 0x00, 0xD1,
                   0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x40, 0x03},
                  "Show { id: 1, show_title: \"A\", video_id: 1, metadata: MovieMetadata(Movie { title: \"A\", "
                  "release_date: Year(2001), duration_in_seconds: 5.0 }), poster_img_id: 3 }"),
      record_case("image", Image{3, 301, MimeType::Jpeg, ImageOrientation::Horizontal},
                  {0x01, 0x03, 0xAD, 0x02, 0x00, 0x01},
                  "Image { id: 3, block_id: 301, mime_type: Jpeg, orientation: Horizontal }"),
      record_case("video", Video{1, 302, MimeType::Mkv, {1920, 1080}},
                  {0x01, 0x01, 0xAE, 0x02, 0x0D, 0x80, 0x0F, 0xB8, 0x08},
                  "Video { id: 1, block_id: 302, mime_type: Mkv, resolution: Resolution { width: 1920, height: 1080 } }"),
      // Photos stay in album order.
      record_case("photo album", photos::Album{9, {7, 3}}, {0x01, 0x09, 0x02, 0x07, 0x03},
                  "Album { id: 9, photo_ids: [7, 3] }"),
      record_case("photo", beach_photo(),
                  joined({std::string_view("\x01\x01\x02\x00\x01\x03\x01\x05", 8), "Beach\x14",
                          "1970-01-01T00:00:00Z", std::string_view("\x00\x01\x05", 3), "Canon",
                          std::string_view("\x01\x00\x00\x00\x00\x00\x00\xF8\x3F", 9),  // Some(1.5)
                          std::string_view("\x00\x01\x04", 3)}),
                  "Photo { id: 1, image_id: 2, image_web_compat_id: None, image_resized_512_id: Some(3), "
                  "user_md: UserMetadata { name: Some(\"Beach\"), added_at: 1970-01-01T00:00:00Z }, "
                  "photo_md: PhotoMetadata { created_at: None, camera_make: Some(\"Canon\"), "
                  "gps_coords_lat: Some(1.5), gps_coords_lon: None }, encryption_key_id: Some(4) }"),
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.stored);
    EXPECT_TRUE(c.reads_back(c.stored));
    EXPECT_EQ(c.print(), c.printed);
  }
}

}  // namespace
}  // namespace quorvel
