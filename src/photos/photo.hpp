#pragma once
// A photo, only ever loaded from its stored list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/compact.hpp"

namespace quorvel::photos {

struct UserMetadata {
  std::optional<std::string> name;
  DateTime added_at;

  QUORVEL_RECORD(UserMetadata, name, added_at)
};

struct PhotoMetadata {
  std::optional<DateTime> created_at;
  std::optional<std::string> camera_make;
  // Degrees.
  std::optional<double> gps_coords_lat;
  std::optional<double> gps_coords_lon;

  QUORVEL_RECORD(PhotoMetadata, created_at, camera_make, gps_coords_lat, gps_coords_lon)
};

struct Photo {
  static constexpr std::uint16_t type_id = 100;
  static constexpr std::string_view type_name = "quorvel::photos::photo::Photo";

  std::uint32_t id = 0;
  std::uint32_t image_id = 0;
  std::optional<std::uint32_t> image_web_compat_id;
  std::optional<std::uint32_t> image_resized_512_id;
  UserMetadata user_md;
  PhotoMetadata photo_md;
  std::optional<std::uint32_t> encryption_key_id;

  QUORVEL_RECORD(Photo, id, image_id, image_web_compat_id, image_resized_512_id, user_md, photo_md,
                 encryption_key_id)
};

}  // namespace quorvel::photos
