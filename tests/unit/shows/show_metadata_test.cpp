#include "shows/show_metadata.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include "unit/support/bytes.hpp"

namespace quorvel {
namespace {

ShowMetadata movie(std::string title, ReleaseDate date, double duration) {
  return MovieMetadata{Movie{std::move(title), date, duration}};
}

Bytes encoded(const ShowMetadata& metadata) {
  Bytes out;
  encode_show_metadata(metadata, out);
  return out;
}

std::expected<ShowMetadata, DecodeError> decoded(const Bytes& bytes) {
  Reader reader(bytes);
  return decode_show_metadata(reader);
}

using testing::concat;

const Bytes kFiveSeconds = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x40};

TEST(ShowMetadataBytes, KnownFormsRoundTrip) {
  struct Case {
    const char* name;
    ShowMetadata metadata;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"year", movie("A", ReleaseDate::Year{2001}, 5.0),
       concat({{0x00, 0x01, 0x41, 0x00, 0xD1, 0x0F}, kFiveSeconds})},
      {"full date", movie("A", ReleaseDate::FullDate{{2001, 5, 3}}, 5.0),
       concat({{0x00, 0x01, 0x41, 0x02, 0x0A}, testing::bytes_of("2001-05-03"), kFiveSeconds})},
      {"year and month", movie("A", ReleaseDate::YearMonth{2001, 5}, 5.0),
       concat({{0x00, 0x01, 0x41, 0x01, 0xD1, 0x0F, 0x05}, kFiveSeconds})},
      {"empty title", movie("", ReleaseDate::Year{2001}, 5.0), concat({{0x00, 0x00, 0x00, 0xD1, 0x0F}, kFiveSeconds})},
      {"largest year", movie("A", ReleaseDate::Year{4294967295u}, 5.0),
       concat({{0x00, 0x01, 0x41, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, kFiveSeconds})},
      {"signed year", movie("A", ReleaseDate::FullDate{{-1, 12, 31}}, 5.0),
       concat({{0x00, 0x01, 0x41, 0x02, 0x0B}, testing::bytes_of("-0001-12-31"), kFiveSeconds})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.metadata), c.bytes);
    auto back = decoded(c.bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.metadata);
  }
}

TEST(ShowMetadataBytes, BadInputFailsWithItsKind) {
  const Bytes good = encoded(movie("A", ReleaseDate::Year{2001}, 5.0));
  struct Case {
    const char* name;
    Bytes bytes;
    DecodeError error;
  };
  const std::vector<Case> cases = {
      {"metadata variant 1", concat({{0x01}, Bytes(good.begin() + 1, good.end())}), DecodeError::InvalidValue},
      {"date variant 3", concat({{0x00, 0x01, 0x41, 0x03, 0xD1, 0x0F}, kFiveSeconds}), DecodeError::InvalidValue},
      {"month 13", concat({{0x00, 0x01, 0x41, 0x02, 0x0A}, testing::bytes_of("2001-13-01"), kFiveSeconds}),
       DecodeError::InvalidValue},
      {"30 February", concat({{0x00, 0x01, 0x41, 0x02, 0x0A}, testing::bytes_of("2001-02-30"), kFiveSeconds}),
       DecodeError::InvalidValue},
      {"ends in the duration", Bytes(good.begin(), good.end() - 1), DecodeError::TruncatedInput},
      {"title not UTF-8", concat({{0x00, 0x01, 0xFF, 0x00, 0xD1, 0x0F}, kFiveSeconds}), DecodeError::InvalidUtf8},
      {"overlong year", concat({{0x00, 0x01, 0x41, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, kFiveSeconds}),
       DecodeError::OverlongVarint},
      {"empty", {}, DecodeError::TruncatedInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decoded(c.bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(ShowMetadataBytes, LeavesFollowingBytesUnread) {
  Bytes bytes = encoded(movie("A", ReleaseDate::Year{2001}, 5.0));
  const std::size_t length = bytes.size();
  bytes.push_back(0x7F);
  Reader reader(bytes);
  ASSERT_TRUE(decode_show_metadata(reader).has_value());
  EXPECT_EQ(reader.position(), length);
}

TEST(ShowMetadataBytes, DurationKeepsEveryBitPattern) {
  for (double duration : {0.0, -0.0, 0.1, 1e300, std::numeric_limits<double>::infinity()}) {
    auto back = decoded(encoded(movie("A", ReleaseDate::Year{1}, duration)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->movie().duration_in_seconds), std::bit_cast<std::uint64_t>(duration));
  }
}

TEST(CalendarDateText, WritesAndReadsEveryYearForm) {
  struct Case {
    CalendarDate date;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{2001, 5, 3}, "2001-05-03"},   {{99, 12, 31}, "0099-12-31"},   {{0, 1, 1}, "0000-01-01"},
      {{10000, 1, 1}, "+10000-01-01"}, {{-1, 12, 31}, "-0001-12-31"}, {{2000, 2, 29}, "2000-02-29"},
      {{-2147483647 - 1, 1, 1}, "-2147483648-01-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_calendar_date(c.date), c.text);
    EXPECT_EQ(parse_calendar_date(c.text), c.date);
  }
  for (const char* bad : {"2001-5-03", "201-05-03", "1900-02-29", "2001-00-10", "2001-05-00", "2001-05-03x",
                          "2001/05/03", "", "+-2001-05-03", "99999999999-01-01", "20010-05-03"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_calendar_date(bad), std::nullopt);
  }
}

TEST(ShowMetadataDebug, NamesEveryPart) {
  EXPECT_EQ(debug_string(movie("A \"B\"", ReleaseDate::Year{2001}, 5.0)),
            "MovieMetadata(Movie { title: \"A \\\"B\\\"\", release_date: Year(2001), duration_in_seconds: 5.0 })");
  EXPECT_EQ(debug_string(ReleaseDate(ReleaseDate::YearMonth{2001, 5})), "YearMonth(2001, 5)");
  EXPECT_EQ(debug_string(ReleaseDate(ReleaseDate::FullDate{{2001, 5, 3}})), "FullDate(2001-05-03)");
  EXPECT_EQ(debug_string(movie("A", ReleaseDate::Year{1}, 90.25).movie()),
            "Movie { title: \"A\", release_date: Year(1), duration_in_seconds: 90.25 }");
}

}  // namespace
}  // namespace quorvel
