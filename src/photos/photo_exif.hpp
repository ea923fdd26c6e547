#pragma once
// What a photo's Exif data says of it: orientation, camera make, the time it
// was digitised and where it was taken.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/content_source.hpp"
#include "encoding/date_time.hpp"
#include "imports/import_options.hpp"
#include "platform/linux/exif.hpp"
#include "storage/mime_type.hpp"

namespace quorvel {

// Only the first bytes of a file are searched for Exif data.
inline constexpr std::uint64_t kPhotoExifReadLimit = 305'000;

struct PhotoExifValues {
  // The Exif orientation value, 0 to 8; 0 when the file states none.
  std::uint8_t orientation = 0;
  std::optional<std::string> camera_make;
  std::optional<ExifDateTime> created_at;
  std::optional<double> gps_coords_lat;
  std::optional<double> gps_coords_lon;

  friend bool operator==(const PhotoExifValues&, const PhotoExifValues&) = default;
};

// Folds the entries in order, a later entry of a tag replacing an earlier one.
PhotoExifValues fold_photo_exif(const std::vector<ExifField>& entries);

// Degrees from degree, minute and second rationals (further ones ignored),
// negative for a reference of S or W in either case. None when either part
// is missing, the list is empty, or a rational used has a zero denominator.
std::optional<double> gps_coordinate_from_exif(std::optional<std::vector<UnsignedRational>> rationals,
                                               std::optional<std::string> reference);

// The values of the file's Exif data, read from at most its first
// kPhotoExifReadLimit bytes: the defaults when there is none or it is
// damaged, none when the file cannot be read.
std::optional<PhotoExifValues> photo_exif_from_file(const std::string& os_file);

// The file's name without its extension (the text after the last "." with
// that dot, unless the dot opens the name); none when nothing is left or it
// is not UTF-8.
std::optional<std::string> photo_display_name(std::string_view file_name);

struct PhotoFileValues {
  MimeType detected_mime_type = MimeType::Jpeg;
  PhotoExifValues exif;
  std::optional<std::string> name;
  // When the values were read, in UTC.
  DateTime added_at;
};

// The photo values of a file found by the scan: an empty list when it is
// not an image (or its kind cannot be detected), one entry for an image,
// and none when its first bytes cannot be read. SVG files are not read
// beyond their detection.
std::optional<std::vector<PhotoFileValues>> read_photo_file(const std::string& os_file, std::string_view file_name);

// The instant a local Exif date and time with its UTC offset stands for.
DateTime exif_date_time_instant(const ExifDateTime& local);

// The photo record of a file found by the scan, as read_photo_file gives
// its values: an empty list for a file that is not an image, one record for
// an image, none when its first bytes cannot be read.
std::optional<std::vector<PhotoNewOptions>> photo_options_from_file(ImportFileHandle handle);

}  // namespace quorvel
