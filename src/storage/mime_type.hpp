#pragma once
// Media kinds, by numeric code (catalogue columns) and by variant index
// (compact encoding).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class Writer;
class Reader;

enum class MimeType : std::uint16_t {
  Jpeg = 0,
  Png = 1,
  WebP = 2,
  Tiff = 3,
  Dng = 4,
  Heic = 5,
  Pbm = 6,
  Pgm = 7,
  Ppm = 8,
  Ico = 9,
  Svg = 10,
  Gif = 11,
  Flac = 1000,
  Mkv = 2000,
  Mp4 = 2001,
  Webm = 2002,
};

inline constexpr std::uint32_t kMimeTypeVariantCount = 16;

std::uint32_t mime_type_index(MimeType type);
std::optional<MimeType> mime_type_from_index(std::uint32_t index);
std::optional<MimeType> mime_type_from_code(std::int64_t code);
std::string_view mime_type_name(MimeType type);

inline bool is_image(MimeType type) { return static_cast<std::uint16_t>(type) < 1000; }
inline bool is_audio(MimeType type) {
  auto code = static_cast<std::uint16_t>(type);
  return code >= 1000 && code < 2000;
}
inline bool is_video(MimeType type) { return static_cast<std::uint16_t>(type) >= 2000; }

void encode(Writer& w, const MimeType& type);
void decode(Reader& r, MimeType& type);
std::string debug_string(const MimeType& type);

}  // namespace quorvel
