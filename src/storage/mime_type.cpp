#include "storage/mime_type.hpp"

#include <array>

#include "encoding/compact.hpp"

namespace quorvel {

namespace {

struct MimeEntry {
  MimeType type;
  std::string_view name;
};

// In variant-index order.
constexpr std::array<MimeEntry, kMimeTypeVariantCount> kMimeTable{{
    {MimeType::Jpeg, "Jpeg"}, {MimeType::Png, "Png"},   {MimeType::WebP, "WebP"}, {MimeType::Tiff, "Tiff"},
    {MimeType::Dng, "Dng"},   {MimeType::Heic, "Heic"}, {MimeType::Pbm, "Pbm"},   {MimeType::Pgm, "Pgm"},
    {MimeType::Ppm, "Ppm"},   {MimeType::Ico, "Ico"},   {MimeType::Svg, "Svg"},   {MimeType::Gif, "Gif"},
    {MimeType::Flac, "Flac"}, {MimeType::Mkv, "Mkv"},   {MimeType::Mp4, "Mp4"},   {MimeType::Webm, "Webm"},
}};

}  // namespace

std::uint32_t mime_type_index(MimeType type) {
  for (std::uint32_t i = 0; i < kMimeTable.size(); ++i) {
    if (kMimeTable[i].type == type) return i;
  }
  return 0;  // unreachable for a valid enumerator
}

std::optional<MimeType> mime_type_from_index(std::uint32_t index) {
  if (index >= kMimeTable.size()) return std::nullopt;
  return kMimeTable[index].type;
}

std::optional<MimeType> mime_type_from_code(std::int64_t code) {
  for (const auto& entry : kMimeTable) {
    if (static_cast<std::int64_t>(entry.type) == code) return entry.type;
  }
  return std::nullopt;
}

std::string_view mime_type_name(MimeType type) { return kMimeTable[mime_type_index(type)].name; }

void encode(Writer& w, const MimeType& type) { w.variant(mime_type_index(type)); }

void decode(Reader& r, MimeType& type) { type = *mime_type_from_index(r.variant(kMimeTypeVariantCount)); }

std::string debug_string(const MimeType& type) { return std::string(mime_type_name(type)); }

}  // namespace quorvel
