#include "photos/photo_exif.hpp"

#include <algorithm>
#include <array>

#include "encoding/compact.hpp"
#include "platform/linux/fileio.hpp"
#include "storage/mime_detect.hpp"

namespace quorvel {

namespace {

constexpr std::uint16_t kTagGpsLatitudeRef = 1;
constexpr std::uint16_t kTagGpsLatitude = 2;
constexpr std::uint16_t kTagGpsLongitudeRef = 3;
constexpr std::uint16_t kTagGpsLongitude = 4;
constexpr std::uint16_t kTagMake = 271;
constexpr std::uint16_t kTagOrientation = 274;
constexpr std::uint16_t kTagDateTimeDigitized = 36868;

std::optional<std::string> text_of(const ExifValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

std::optional<std::vector<UnsignedRational>> rationals_of(const ExifValue& value) {
  if (const auto* list = std::get_if<std::vector<UnsignedRational>>(&value)) return *list;
  return std::nullopt;
}

double value_of(const UnsignedRational& r) {
  return static_cast<double>(r.numerator) / static_cast<double>(r.denominator);
}

// The one-character references whose upper case under the full Unicode
// rules is S or W (U+017F, the long s, upper-cases to S).
bool is_negative_reference(std::string_view reference) {
  static constexpr std::array<std::string_view, 5> kNegative{"S", "s", "\xC5\xBF", "W", "w"};
  return std::find(kNegative.begin(), kNegative.end(), reference) != kNegative.end();
}

}  // namespace

PhotoExifValues fold_photo_exif(const std::vector<ExifField>& entries) {
  PhotoExifValues out;
  std::optional<std::string> latitude_ref;
  std::optional<std::string> longitude_ref;
  std::optional<std::vector<UnsignedRational>> latitude;
  std::optional<std::vector<UnsignedRational>> longitude;
  for (const auto& entry : entries) {
    switch (entry.tag) {
      case kTagOrientation:
        if (const auto* value = std::get_if<std::uint16_t>(&entry.value); value && *value <= 8) {
          out.orientation = static_cast<std::uint8_t>(*value);
        }
        break;
      case kTagMake: out.camera_make = text_of(entry.value); break;
      case kTagDateTimeDigitized:
        if (const auto* value = std::get_if<ExifDateTime>(&entry.value)) out.created_at = *value;
        break;
      case kTagGpsLatitudeRef: latitude_ref = text_of(entry.value); break;
      case kTagGpsLongitudeRef: longitude_ref = text_of(entry.value); break;
      case kTagGpsLatitude: latitude = rationals_of(entry.value); break;
      case kTagGpsLongitude: longitude = rationals_of(entry.value); break;
      default: break;
    }
  }
  out.gps_coords_lat = gps_coordinate_from_exif(std::move(latitude), std::move(latitude_ref));
  out.gps_coords_lon = gps_coordinate_from_exif(std::move(longitude), std::move(longitude_ref));
  return out;
}

std::optional<double> gps_coordinate_from_exif(std::optional<std::vector<UnsignedRational>> rationals,
                                               std::optional<std::string> reference) {
  if (!rationals || !reference || rationals->empty()) return std::nullopt;
  std::size_t used = std::min<std::size_t>(rationals->size(), 3);
  // A zero denominator would give an infinite or undefined position.
  for (std::size_t i = 0; i < used; ++i) {
    if ((*rationals)[i].denominator == 0) return std::nullopt;
  }
  static constexpr double kDivisors[3] = {1.0, 60.0, 3600.0};
  double degrees = 0;
  for (std::size_t i = 0; i < used; ++i) degrees += value_of((*rationals)[i]) / kDivisors[i];
  return is_negative_reference(*reference) ? -degrees : degrees;
}

std::optional<PhotoExifValues> photo_exif_from_file(const std::string& os_file) {
  std::uint64_t length = 0;
  {
    auto file = open_file_with_size(os_file);
    if (!file) return std::nullopt;
    length = file->size();
  }
  auto bytes = read_file_at_offset(os_file, 0, std::min(length, kPhotoExifReadLimit));
  if (!bytes) return std::nullopt;
  auto entries = read_exif_entries(*bytes);
  if (!entries) return PhotoExifValues{};
  return fold_photo_exif(*entries);
}

std::optional<std::string> photo_display_name(std::string_view file_name) {
  std::string_view name = file_name;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::vector<PhotoFileValues>> read_photo_file(const std::string& os_file, std::string_view file_name) {
  auto type = detect_mime_type(os_file, file_name);
  if (!type || !is_image(*type)) return std::vector<PhotoFileValues>{};
  PhotoFileValues values;
  values.detected_mime_type = *type;
  if (*type != MimeType::Svg) {
    auto exif = photo_exif_from_file(os_file);
    if (!exif) return std::nullopt;
    values.exif = std::move(*exif);
  }
  values.name = photo_display_name(file_name);
  values.added_at = DateTime::now();
  return std::vector<PhotoFileValues>{std::move(values)};
}

DateTime exif_date_time_instant(const ExifDateTime& local) {
  // A leap second (:60) is the 61st second of its minute, which DateTime
  // marks with a nanosecond count of a whole second.
  bool leap = local.second == 60;
  std::int64_t days = days_from_civil(local.year, local.month, local.day);
  std::int64_t seconds = days * 86'400 + local.hour * 3'600 + local.minute * 60 + (leap ? 59 : local.second) -
                         static_cast<std::int64_t>(local.offset_minutes) * 60;
  return DateTime{seconds, leap ? 1'000'000'000u : 0u};
}

std::optional<std::vector<PhotoNewOptions>> photo_options_from_file(ImportFileHandle handle) {
  auto values = read_photo_file(handle.os_file, handle.path);
  if (!values) return std::nullopt;
  std::vector<PhotoNewOptions> options;
  for (auto& value : *values) {
    PhotoNewOptions photo;
    photo.src = handle;
    photo.detected_mime_type = value.detected_mime_type;
    photo.orientation = image_orientation_from_value(value.exif.orientation).value_or(ImageOrientation::Vertical);
    photo.user_md.name = std::move(value.name);
    photo.user_md.added_at = value.added_at;
    if (value.exif.created_at) photo.photo_md.created_at = exif_date_time_instant(*value.exif.created_at);
    photo.photo_md.camera_make = std::move(value.exif.camera_make);
    photo.photo_md.gps_coords_lat = value.exif.gps_coords_lat;
    photo.photo_md.gps_coords_lon = value.exif.gps_coords_lon;
    options.push_back(std::move(photo));
  }
  return options;
}

}  // namespace quorvel
