#include "encoding/compact.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "storage/mime_type.hpp"

namespace quorvel {
namespace {

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

template <class T>
void expect_round_trip(const T& value, std::string_view expected_hex) {
  Bytes encoded = encode_compact(value);
  EXPECT_EQ(encoded, hex(expected_hex)) << expected_hex;
  auto decoded = decode_compact<T>(encoded);
  ASSERT_TRUE(decoded.has_value()) << expected_hex;
  EXPECT_EQ(*decoded, value) << expected_hex;
}

TEST(CompactEncoding, UnsignedVarints) {
  expect_round_trip(std::uint32_t{0}, "00");
  expect_round_trip(std::uint32_t{127}, "7F");
  expect_round_trip(std::uint32_t{128}, "80 01");
  expect_round_trip(std::uint32_t{300}, "AC 02");
  expect_round_trip(std::uint32_t{16384}, "80 80 01");
  expect_round_trip(std::numeric_limits<std::uint16_t>::max(), "FF FF 03");
  expect_round_trip(std::numeric_limits<std::uint32_t>::max(), "FF FF FF FF 0F");
  expect_round_trip(std::numeric_limits<std::uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01");
  expect_round_trip(std::uint8_t{0xFF}, "FF");
}

TEST(CompactEncoding, SignedZigzag) {
  expect_round_trip(std::int32_t{-1}, "01");
  expect_round_trip(std::int32_t{1}, "02");
  expect_round_trip(std::int32_t{-64}, "7F");
  expect_round_trip(std::int32_t{64}, "80 01");
  expect_round_trip(std::numeric_limits<std::int32_t>::max(), "FE FF FF FF 0F");
  expect_round_trip(std::numeric_limits<std::int32_t>::min(), "FF FF FF FF 0F");
  expect_round_trip(std::numeric_limits<std::int16_t>::min(), "FF FF 03");
  expect_round_trip(std::numeric_limits<std::int64_t>::min(), "FF FF FF FF FF FF FF FF FF 01");
}

TEST(CompactEncoding, FloatsAreLittleEndianBitPatterns) {
  expect_round_trip(1.0f, "00 00 80 3F");
  expect_round_trip(-2.5, "00 00 00 00 00 00 04 C0");
  // A NaN keeps its exact payload.
  double nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000123});
  auto back = decode_compact<double>(encode_compact(nan));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), 0x7FF8000000000123u);
}

TEST(CompactEncoding, StringsOptionsListsMaps) {
  expect_round_trip(std::string{}, "00");
  expect_round_trip(std::string{"abc"}, "03 61 62 63");
  expect_round_trip(Bytes{0xFF, 0x00}, "02 FF 00");
  expect_round_trip(std::optional<std::uint32_t>{}, "00");
  expect_round_trip(std::optional<std::uint32_t>{5}, "01 05");
  expect_round_trip(std::vector<std::uint16_t>{}, "00");
  expect_round_trip(std::vector<std::uint16_t>{1, 300}, "02 01 AC 02");
  expect_round_trip(std::map<std::uint16_t, std::uint32_t>{}, "00");
  expect_round_trip(std::map<std::uint16_t, std::uint32_t>{{1, 2}, {3, 4}}, "02 01 02 03 04");
  expect_round_trip(true, "01");
}

TEST(CompactEncoding, MimeTypeUsesVariantIndex) {
  struct Case {
    MimeType type;
    std::uint16_t code;
    std::uint32_t index;
    const char* name;
  };
  const Case cases[] = {
      {MimeType::Jpeg, 0, 0, "Jpeg"}, {MimeType::Gif, 11, 11, "Gif"},     {MimeType::Flac, 1000, 12, "Flac"},
      {MimeType::Mkv, 2000, 13, "Mkv"}, {MimeType::Mp4, 2001, 14, "Mp4"}, {MimeType::Webm, 2002, 15, "Webm"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_compact(c.type), Bytes{static_cast<std::uint8_t>(c.index)}) << c.name;
    EXPECT_EQ(mime_type_from_code(c.code), c.type) << c.name;
    EXPECT_EQ(debug_string(c.type), c.name);
  }
  EXPECT_TRUE(is_image(MimeType::Gif));
  EXPECT_TRUE(is_audio(MimeType::Flac));
  EXPECT_TRUE(is_video(MimeType::Mkv));
  EXPECT_EQ(decode_compact<MimeType>(hex("10")).error(), DecodeError::InvalidValue);
  EXPECT_FALSE(mime_type_from_code(12).has_value());
}

TEST(CompactDecoding, Refusals) {
  struct Case {
    const char* name;
    std::expected<int, DecodeError> (*decode)(const Bytes&);
    const char* input;
    DecodeError error;
  };
  auto as = []<class T>(T*) {
    return +[](const Bytes& b) -> std::expected<int, DecodeError> {
      auto r = decode_compact<T>(b);
      if (!r) return std::unexpected(r.error());
      return 0;
    };
  };
  const Case cases[] = {
      {"u16 last byte too large", as((std::uint16_t*)nullptr), "FF FF 04", DecodeError::OverlongVarint},
      {"u16 last byte continues", as((std::uint16_t*)nullptr), "FF FF 83", DecodeError::OverlongVarint},
      {"u32 past width", as((std::uint32_t*)nullptr), "FF FF FF FF 10", DecodeError::OverlongVarint},
      {"u64 past width", as((std::uint64_t*)nullptr), "FF FF FF FF FF FF FF FF FF 02", DecodeError::OverlongVarint},
      {"varint truncated", as((std::uint32_t*)nullptr), "80", DecodeError::TruncatedInput},
      {"empty input", as((std::uint8_t*)nullptr), "", DecodeError::TruncatedInput},
      {"bool 2", as((bool*)nullptr), "02", DecodeError::InvalidBool},
      {"option tag 2", as((std::optional<std::uint32_t>*)nullptr), "02 05", DecodeError::InvalidOptionTag},
      {"text not utf-8", as((std::string*)nullptr), "02 C3 28", DecodeError::InvalidUtf8},
      {"text surrogate", as((std::string*)nullptr), "03 ED A0 80", DecodeError::InvalidUtf8},
      {"text overlong form", as((std::string*)nullptr), "02 C0 80", DecodeError::InvalidUtf8},
      {"text short", as((std::string*)nullptr), "04 61 62 63", DecodeError::TruncatedInput},
      {"f64 short", as((double*)nullptr), "00 00 00", DecodeError::TruncatedInput},
      {"list element missing", as((std::vector<std::uint32_t>*)nullptr), "02 01", DecodeError::TruncatedInput},
      {"date-time not a date", as((DateTime*)nullptr), "03 61 62 63", DecodeError::InvalidValue},
      {"duration overflows", as((Duration*)nullptr), "FF FF FF FF FF FF FF FF FF 01 80 94 EB DC 03",
       DecodeError::InvalidValue},
  };
  for (const auto& c : cases) {
    auto result = c.decode(hex(c.input));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(CompactDecoding, LongerFormAndTrailingBytesAccepted) {
  EXPECT_EQ(decode_compact<std::uint32_t>(hex("80 00")), 0u);
  EXPECT_EQ(decode_compact<std::uint32_t>(hex("AC 02 FF FF")), 300u);
}

TEST(CompactDecoding, HugeAnnouncedCountReservesNothing) {
  // A count near 2^64 with three real elements: the read must fail on the
  // missing fourth element, not try to reserve the announced size.
  auto list = decode_compact<std::vector<std::uint64_t>>(hex("FF FF FF FF FF FF FF FF FF 01 01 02 03"));
  EXPECT_EQ(list.error(), DecodeError::TruncatedInput);
  auto text = decode_compact<std::string>(hex("FF FF FF FF 0F 61"));
  EXPECT_EQ(text.error(), DecodeError::TruncatedInput);

  Reader r(hex("00 00 00 00"));
  EXPECT_EQ(r.reservation(1'000'000, 8), 0u);  // more than the bytes left
  EXPECT_EQ(r.reservation(4, 8), 4u);
  Bytes big(4 << 20);
  Reader large(big);
  EXPECT_EQ(large.reservation(4 << 20, 8), (1u << 20) / 8);  // never past 1 MiB
}

TEST(CompactDecoding, MapKeepsLaterValueOfRepeatedKey) {
  auto map = decode_compact<std::map<std::uint16_t, std::uint16_t>>(hex("02 01 02 01 03"));
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::map<std::uint16_t, std::uint16_t>{{1, 3}}));
}

// The one UTF-8 decoder: what it takes as valid, and how many bytes it
// spends on what it refuses (the text forms replace exactly those bytes).
TEST(Utf8Decoder, BoundsOfEachSequenceLength) {
  struct Case {
    std::string bytes;
    bool valid;
    std::size_t length;
    char32_t code_point;
  } cases[] = {
      {"A", true, 1, U'A'},
      {"\x7F", true, 1, 0x7F},
      {"\xC2\x80", true, 2, 0x80},
      {"\xDF\xBF", true, 2, 0x7FF},
      {"\xE0\xA0\x80", true, 3, 0x800},
      {"\xED\x9F\xBF", true, 3, 0xD7FF},
      {"\xEE\x80\x80", true, 3, 0xE000},
      {"\xF0\x90\x80\x80", true, 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", true, 4, 0x10FFFF},
      {"\x80", false, 1, 0},              // lone continuation byte
      {"\xC0\x80", false, 1, 0},         // overlong two-byte form
      {"\xC1\xBF", false, 1, 0},
      {"\xE0\x9F\xBF", false, 1, 0},    // overlong three-byte form
      {"\xED\xA0\x80", false, 1, 0},    // surrogate
      {"\xF0\x8F\xBF\xBF", false, 1, 0},  // overlong four-byte form
      {"\xF4\x90\x80\x80", false, 1, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false, 1, 0},
      {"\xE6\x97", false, 2, 0},         // cut at the end
      {"\xF0\x9F\x8E", false, 3, 0},
      {"\xE6\x41", false, 1, 0},         // bad continuation byte
      {"\xF0\x9F\x41", false, 2, 0},
  };
  for (const auto& c : cases) {
    Utf8Sequence sequence = decode_utf8_sequence(c.bytes, 0);
    EXPECT_EQ(sequence.valid, c.valid) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(sequence.length, c.length) << ::testing::PrintToString(c.bytes);
    if (c.valid) {
      EXPECT_EQ(sequence.code_point, c.code_point) << ::testing::PrintToString(c.bytes);
    }
    // A whole text is valid exactly when its one sequence is.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid && c.length == c.bytes.size()) << ::testing::PrintToString(c.bytes);
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x8E\xAC"));
  EXPECT_FALSE(is_valid_utf8("caf\xC3"));
}

TEST(CompactEncoding, DateTimeText) {
  struct Case {
    DateTime instant;
    const char* text;
  };
  const std::int64_t base = 1714979289;  // 2024-05-06T07:08:09Z
  const Case cases[] = {
      {{base, 0}, "2024-05-06T07:08:09Z"},
      {{base, 250'000'000}, "2024-05-06T07:08:09.250Z"},
      {{base, 1'000}, "2024-05-06T07:08:09.000001Z"},
      {{base, 1}, "2024-05-06T07:08:09.000000001Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{-62167219201, 0}, "-0001-12-31T23:59:59Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
      {{1483228799, 1'000'000'000}, "2016-12-31T23:59:60Z"},
      {{1483228799, 1'500'000'000}, "2016-12-31T23:59:60.500Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.instant), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.instant) << c.text;
  }
  Bytes encoded = encode_compact(DateTime{base, 0});
  ASSERT_EQ(encoded.size(), 21u);
  EXPECT_EQ(encoded[0], 0x14);
}

TEST(CompactDecoding, LenientDateTimeForms) {
  const DateTime expected{1714979289, 0};
  const char* accepted[] = {
      "2024-05-06T07:08:09Z",      "2024-05-06t07:08:09Z",  "2024-05-06 07:08:09Z",
      "2024-05-06T07:08:09z",      "2024-05-06T07:08:09UTC", "2024-05-06T07:08:09utc",
      "2024-05-06T09:08:09+02:00", "2024-05-06T02:08:09-05:00", "2024-05-06T07:08:09Z  ",
  };
  for (const char* text : accepted) EXPECT_EQ(parse_rfc3339(text), expected) << text;
  EXPECT_EQ(parse_rfc3339("2024-05-06T07:08:09.5Z"), (DateTime{1714979289, 500'000'000}));

  const char* refused[] = {
      "2024-05-06T07:08:09",    "2024-05-06T07:08:09Zx", "2024-13-06T07:08:09Z", "2023-02-29T07:08:09Z",
      "2024-05-06T24:08:09Z",   "24-05-06T07:08:09Z",    "2024-05-06T07:08:09+0200", "",
      "2024-05-06T07:08:09.Z",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
}

TEST(CompactDecoding, DurationCarriesNanoseconds) {
  auto d = decode_compact<Duration>(encode_compact(Duration{5, 1'500'000'000}));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Duration{6, 500'000'000}));
  expect_round_trip(Duration{90, 250}, "5A FA 01");
}

struct SampleRecord {
  std::uint32_t id = 0;
  std::string name;
  std::optional<std::uint16_t> number;
  std::vector<std::uint32_t> children;
  QUORVEL_RECORD(SampleRecord, id, name, number, children)
};

TEST(CompactRecord, FieldsInDeclaredOrderAndDebugPrint) {
  SampleRecord record{7, "a\"b", 3, {1, 2}};
  expect_round_trip(record, "07 03 61 22 62 01 03 02 01 02");
  EXPECT_EQ(debug_value(record), R"(SampleRecord { id: 7, name: "a\"b", number: Some(3), children: [1, 2] })");
  // Every truncation of a record fails with TruncatedInput and hands back nothing.
  Bytes full = encode_compact(record);
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = decode_compact<SampleRecord>(ByteView(full.data(), n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error(), DecodeError::TruncatedInput) << n;
  }
}

}  // namespace
}  // namespace quorvel
