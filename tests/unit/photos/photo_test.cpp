#include "photos/photo.hpp"

#include <gtest/gtest.h>

namespace quorvel::photos {
namespace {

// The stored form of a whole photo is in the table of db/stored_records_test.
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
