#include "platform/linux/exif.hpp"

#include <cstring>
#include <memory>
#include <string_view>

#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>

#include "encoding/text_forms.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kExifHeader{"Exif\0\0", 6};

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24) | (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8) | static_cast<std::uint8_t>(b[at + 3]);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(b[at + 3])} << 24) | (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 8) | static_cast<std::uint8_t>(b[at]);
}

std::string with_exif_header(std::string_view tiff) {
  if (tiff.starts_with(kExifHeader)) return std::string(tiff);
  return std::string(kExifHeader) + std::string(tiff);
}

// The eXIf chunk of a PNG file.
std::optional<std::string> png_exif(std::string_view file) {
  std::size_t at = 8;
  while (at + 12 <= file.size()) {
    std::uint32_t length = be32(file, at);
    std::string_view type = file.substr(at + 4, 4);
    if (length > file.size() - at - 12) return std::nullopt;
    if (type == "eXIf") return with_exif_header(file.substr(at + 8, length));
    if (type == "IDAT" || type == "IEND") return std::nullopt;
    at += 12 + length;
  }
  return std::nullopt;
}

// The EXIF chunk of a WebP file.
std::optional<std::string> webp_exif(std::string_view file) {
  std::size_t at = 12;
  while (at + 8 <= file.size()) {
    std::string_view type = file.substr(at, 4);
    std::uint32_t length = le32(file, at + 4);
    if (length > file.size() - at - 8) return std::nullopt;
    if (type == "EXIF") return with_exif_header(file.substr(at + 8, length));
    at += 8 + length + (length & 1);
  }
  return std::nullopt;
}

// The bytes in the form the library reads: a JPEG file, or Exif data
// behind its "Exif" header.
std::optional<std::string> exif_input(std::string_view file) {
  if (file.starts_with("\xFF\xD8") || file.starts_with(kExifHeader)) return std::string(file);
  if (file.starts_with(std::string_view("II*\0", 4)) || file.starts_with(std::string_view("MM\0*", 4))) {
    return with_exif_header(file);
  }
  if (file.starts_with("\x89PNG\r\n\x1A\n")) return png_exif(file);
  if (file.size() >= 12 && file.starts_with("RIFF") && file.substr(8, 4) == "WEBP") return webp_exif(file);
  return std::nullopt;
}

struct ExifDataDeleter {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

std::string entry_text(const ::ExifEntry* entry) {
  std::string_view raw(reinterpret_cast<const char*>(entry->data), entry->size);
  if (auto nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
  return utf8_lossy(raw);
}

unsigned digits(std::string_view text, std::size_t at, std::size_t count, bool& ok) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') ok = false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// "+HH:MM" or "-HH:MM", in minutes.
std::optional<std::int16_t> parse_offset(std::string_view text) {
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return std::nullopt;
  bool ok = true;
  unsigned hours = digits(text, 1, 2, ok);
  unsigned minutes = digits(text, 4, 2, ok);
  if (!ok || hours > 23 || minutes > 59) return std::nullopt;
  auto total = static_cast<std::int16_t>(hours * 60 + minutes);
  return text[0] == '-' ? static_cast<std::int16_t>(-total) : total;
}

// "YYYY:MM:DD HH:MM:SS", the form Exif writes its times in.
std::optional<ExifDateTime> parse_date_time(std::string_view text, std::int16_t offset) {
  if (text.size() != 19 || text[4] != ':' || text[7] != ':' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  bool ok = true;
  ExifDateTime out;
  out.year = static_cast<std::int32_t>(digits(text, 0, 4, ok));
  unsigned month = digits(text, 5, 2, ok);
  unsigned day = digits(text, 8, 2, ok);
  unsigned hour = digits(text, 11, 2, ok);
  unsigned minute = digits(text, 14, 2, ok);
  unsigned second = digits(text, 17, 2, ok);
  static constexpr unsigned kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!ok || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  bool leap = (out.year % 4 == 0 && out.year % 100 != 0) || out.year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  out.month = static_cast<std::uint8_t>(month);
  out.day = static_cast<std::uint8_t>(day);
  out.hour = static_cast<std::uint8_t>(hour);
  out.minute = static_cast<std::uint8_t>(minute);
  out.second = static_cast<std::uint8_t>(second);
  out.offset_minutes = offset;
  return out;
}

// The offset tag that belongs to each date-time tag.
std::optional<std::uint16_t> offset_tag_for(std::uint16_t tag) {
  switch (tag) {
    case EXIF_TAG_DATE_TIME: return EXIF_TAG_OFFSET_TIME;
    case EXIF_TAG_DATE_TIME_ORIGINAL: return EXIF_TAG_OFFSET_TIME_ORIGINAL;
    case EXIF_TAG_DATE_TIME_DIGITIZED: return EXIF_TAG_OFFSET_TIME_DIGITIZED;
    default: return std::nullopt;
  }
}

std::int16_t offset_for(ExifData* data, std::uint16_t tag) {
  auto offset_tag = offset_tag_for(tag);
  if (!offset_tag) return 0;
  ::ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_EXIF], static_cast<ExifTag>(*offset_tag));
  if (entry == nullptr || entry->format != EXIF_FORMAT_ASCII || entry->data == nullptr) return 0;
  return parse_offset(entry_text(entry)).value_or(0);
}

ExifValue decode_value(ExifData* data, const ::ExifEntry* entry) {
  if (entry->data == nullptr) return std::monostate{};
  std::size_t unit = exif_format_get_size(entry->format);
  if (unit == 0 || entry->size < unit * entry->components) return std::monostate{};
  ExifByteOrder order = exif_data_get_byte_order(data);
  auto tag = static_cast<std::uint16_t>(entry->tag);
  switch (entry->format) {
    case EXIF_FORMAT_ASCII: {
      std::string text = entry_text(entry);
      if (offset_tag_for(tag)) {
        auto date_time = parse_date_time(text, offset_for(data, tag));
        if (!date_time) return std::monostate{};
        return *date_time;
      }
      return text;
    }
    case EXIF_FORMAT_SHORT:
      if (entry->components != 1) return ExifOtherValue{};
      return static_cast<std::uint16_t>(exif_get_short(entry->data, order));
    case EXIF_FORMAT_RATIONAL: {
      std::vector<UnsignedRational> values;
      values.reserve(entry->components);
      for (unsigned long i = 0; i < entry->components; ++i) {
        ::ExifRational r = exif_get_rational(entry->data + i * unit, order);
        values.push_back({r.numerator, r.denominator});
      }
      return values;
    }
    default:
      return ExifOtherValue{};
  }
}

}  // namespace

std::optional<std::vector<ExifField>> read_exif_entries(ByteView bytes) {
  auto input = exif_input(as_text(bytes));
  if (!input) return std::nullopt;
  std::unique_ptr<ExifData, ExifDataDeleter> data(exif_data_new());
  if (!data) return std::nullopt;
  // The library would otherwise add the entries it deems mandatory and drop
  // those it does not know, changing what the file says.
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_load_data(data.get(), reinterpret_cast<const unsigned char*>(input->data()),
                      static_cast<unsigned int>(input->size()));

  std::vector<ExifField> entries;
  bool found_any = false;
  for (ExifIfd ifd : {EXIF_IFD_0, EXIF_IFD_EXIF, EXIF_IFD_GPS}) {
    ExifContent* content = data->ifd[ifd];
    if (content == nullptr) continue;
    for (unsigned int i = 0; i < content->count; ++i) {
      const ::ExifEntry* entry = content->entries[i];
      if (entry == nullptr) continue;
      found_any = true;
      auto tag = static_cast<std::uint16_t>(entry->tag);
      // Tags 1 to 4 are GPS position tags only inside the GPS directory.
      if (tag >= 1 && tag <= 4 && ifd != EXIF_IFD_GPS) continue;
      entries.push_back({tag, decode_value(data.get(), entry)});
    }
  }
  if (!found_any) return std::nullopt;
  return entries;
}

}  // namespace quorvel
