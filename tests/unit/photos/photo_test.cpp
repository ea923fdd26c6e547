#include "photos/photo.hpp"

#include <gtest/gtest.h>

namespace quorvel::photos {
namespace {

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

TEST(PhotoRecord, StoredFormFollowsFieldOrder) {
  Photo photo;
  photo.id = 1;
  photo.image_id = 2;
  photo.image_resized_512_id = 3;
  photo.user_md = UserMetadata{"Beach", DateTime{0, 0}};
  photo.photo_md = PhotoMetadata{std::nullopt, "Canon", 1.5, std::nullopt};
  photo.encryption_key_id = 4;

  Bytes expected = {0x01, 0x02, 0x00, 0x01, 0x03, 0x01, 0x05, 'B', 'e', 'a', 'c', 'h', 0x14};
  append(expected, "1970-01-01T00:00:00Z");
  append(expected, {0x00, 0x01, 0x05, 'C', 'a', 'n', 'o', 'n'});
  append(expected, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F});  // Some(1.5)
  append(expected, {0x00, 0x01, 0x04});

  EXPECT_EQ(encode_compact(photo), expected);
  EXPECT_EQ(decode_compact<Photo>(expected), photo);
}

TEST(PhotoRecord, DebugPrintNamesNestedRecords) {
  Photo photo;
  photo.user_md.added_at = DateTime{0, 0};
  EXPECT_EQ(debug_value(photo),
            "Photo { id: 0, image_id: 0, image_web_compat_id: None, image_resized_512_id: None, "
            "user_md: UserMetadata { name: None, added_at: 1970-01-01T00:00:00Z }, "
            "photo_md: PhotoMetadata { created_at: None, camera_make: None, gps_coords_lat: None, "
            "gps_coords_lon: None }, encryption_key_id: None }");
}

}  // namespace
}  // namespace quorvel::photos
