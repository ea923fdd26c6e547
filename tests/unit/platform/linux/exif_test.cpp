#include "platform/linux/exif.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using Rationals = std::vector<UnsignedRational>;

// ---- TIFF built in code ------------------------------------------------------
// A little- or big-endian TIFF: the main directory at offset 8, then the Exif
// and GPS directories, each followed by the values that do not fit in their
// entries.

constexpr std::uint16_t kAscii = 2, kShort = 3, kLong = 4, kRational = 5;

struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::string value;  // in the file's byte order
};

class Tiff {
 public:
  explicit Tiff(bool big_endian = false) : big_(big_endian) {}

  std::string u16(std::uint16_t v) const {
    std::string out{static_cast<char>(v), static_cast<char>(v >> 8)};
    return big_ ? std::string(out.rbegin(), out.rend()) : out;
  }
  std::string u32(std::uint32_t v) const {
    std::string out{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                    static_cast<char>(v >> 24)};
    return big_ ? std::string(out.rbegin(), out.rend()) : out;
  }
  Entry ascii(std::uint16_t tag, const std::string& text) const {
    return {tag, kAscii, static_cast<std::uint32_t>(text.size() + 1), text + '\0'};
  }
  Entry short_value(std::uint16_t tag, std::uint16_t v) const { return {tag, kShort, 1, u16(v)}; }
  Entry rationals(std::uint16_t tag, const Rationals& values) const {
    std::string bytes;
    for (const auto& r : values) bytes += u32(r.numerator) + u32(r.denominator);
    return {tag, kRational, static_cast<std::uint32_t>(values.size()), bytes};
  }

  // The main directory, then the Exif directory and the GPS directory when
  // they have entries; the pointers to them are added to the main one.
  std::string build(std::vector<Entry> main, const std::vector<Entry>& exif, const std::vector<Entry>& gps) const {
    std::size_t main_size = size_of(main) + (exif.empty() ? 0 : 12) + (gps.empty() ? 0 : 12);
    std::uint32_t exif_at = static_cast<std::uint32_t>(8 + main_size);
    std::uint32_t gps_at = static_cast<std::uint32_t>(exif_at + (exif.empty() ? 0 : size_of(exif)));
    if (!exif.empty()) main.push_back({34665, kLong, 1, u32(exif_at)});
    if (!gps.empty()) main.push_back({34853, kLong, 1, u32(gps_at)});
    std::string out = (big_ ? std::string("MM\0*", 4) : std::string("II*\0", 4)) + u32(8);
    out += directory(main, 8);
    if (!exif.empty()) out += directory(exif, exif_at);
    if (!gps.empty()) out += directory(gps, gps_at);
    return out;
  }

 private:
  static std::size_t size_of(const std::vector<Entry>& entries) {
    std::size_t size = 2 + 12 * entries.size() + 4;
    for (const auto& e : entries) size += e.value.size() > 4 ? e.value.size() + (e.value.size() & 1) : 0;
    return size;
  }

  std::string directory(std::vector<Entry> entries, std::uint32_t at) const {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    std::uint32_t data_at = static_cast<std::uint32_t>(at + 2 + 12 * entries.size() + 4);
    std::string table = u16(static_cast<std::uint16_t>(entries.size()));
    std::string data;
    for (const auto& e : entries) {
      table += u16(e.tag) + u16(e.type) + u32(e.count);
      if (e.value.size() <= 4) {
        table += e.value + std::string(4 - e.value.size(), '\0');
      } else {
        table += u32(static_cast<std::uint32_t>(data_at + data.size()));
        data += e.value + std::string(e.value.size() & 1, '\0');
      }
    }
    return table + u32(0) + data;
  }

  bool big_;
};

ByteView bytes_of(const std::string& text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

const ExifValue* value_of(const std::vector<ExifField>& fields, std::uint16_t tag) {
  for (const auto& field : fields) {
    if (field.tag == tag) return &field.value;
  }
  return nullptr;
}

std::string sample(const Tiff& t) {
  return t.build({t.ascii(271, "Canon"), t.short_value(274, 6)},
                 {t.ascii(36868, "2021:06:01 12:34:56"), t.ascii(36882, "+02:00")},
                 {t.ascii(1, "N"), t.rationals(2, {{40, 1}, {26, 1}, {46, 1}})});
}

TEST(ReadExifEntries, TypedValuesOfTheThreeDirectoriesInEitherByteOrder) {
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    Tiff t(big_endian);
    auto fields = read_exif_entries(bytes_of(sample(t)));
    ASSERT_TRUE(fields);
    ASSERT_TRUE(value_of(*fields, 271));
    EXPECT_EQ(*value_of(*fields, 271), ExifValue(std::string("Canon")));
    EXPECT_EQ(*value_of(*fields, 274), ExifValue(std::uint16_t{6}));
    // The digitised time carries the offset of its own offset tag.
    ASSERT_TRUE(value_of(*fields, 36868));
    EXPECT_EQ(*value_of(*fields, 36868), ExifValue(ExifDateTime{2021, 6, 1, 12, 34, 56, 120}));
    ASSERT_TRUE(value_of(*fields, 2));
    EXPECT_EQ(*value_of(*fields, 1), ExifValue(std::string("N")));
    EXPECT_EQ(*value_of(*fields, 2), ExifValue(Rationals{{40, 1}, {26, 1}, {46, 1}}));
    // Main directory first, GPS last.
    EXPECT_EQ(fields->front().tag, 271);
    EXPECT_EQ(fields->back().tag, 2);
  }
}

TEST(ReadExifEntries, ValuesThatCannotBeReadAsTheirKind) {
  Tiff t;
  const std::string tiff = t.build(
      {
          t.ascii(271, "Can\xFFon"),                  // not UTF-8
          {274, kShort, 2, t.u16(6) + t.u16(1)},      // two orientations
          t.rationals(2, {{1, 1}}),                   // a GPS tag outside the GPS directory
      },
      {t.ascii(36868, "2021:02:29 12:34:56"), t.ascii(36882, "+25:00")}, {});
  auto fields = read_exif_entries(bytes_of(tiff));
  ASSERT_TRUE(fields);
  EXPECT_EQ(*value_of(*fields, 271), ExifValue(std::string("Can\xEF\xBF\xBDon")));
  EXPECT_EQ(*value_of(*fields, 274), ExifValue(ExifOtherValue{}));
  EXPECT_EQ(value_of(*fields, 2), nullptr);
  // No 29 February in 2021.
  EXPECT_EQ(*value_of(*fields, 36868), ExifValue(std::monostate{}));
}

TEST(ReadExifEntries, DamagedInputGivesNothingOrWhatStillReads) {
  const std::string whole = sample(Tiff());
  // Every cut, and every byte of the structure flipped: no crash, no read
  // past the bytes (the sanitizers watch), and every text stays UTF-8.
  auto check = [](const std::string& bytes, const std::string& what) {
    auto fields = read_exif_entries(bytes_of(bytes));
    if (!fields) return;
    for (const auto& field : *fields) {
      if (const auto* text = std::get_if<std::string>(&field.value)) {
        EXPECT_TRUE(is_valid_utf8(*text)) << what;
      }
    }
  };
  for (std::size_t length = 0; length < whole.size(); ++length) check(whole.substr(0, length), "cut");
  for (std::size_t at = 0; at < whole.size(); ++at) {
    std::string flipped = whole;
    flipped[at] = static_cast<char>(~flipped[at]);
    check(flipped, "flipped at " + std::to_string(at));
  }
  // A directory that claims more entries than the file holds.
  Tiff t;
  std::string overlong = t.build({t.ascii(271, "Canon")}, {}, {});
  overlong.replace(8, 2, t.u16(0xFFFF));
  check(overlong, "entry count");
  EXPECT_FALSE(read_exif_entries(bytes_of(whole.substr(0, 8))));
}

}  // namespace
}  // namespace quorvel
