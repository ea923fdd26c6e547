#include "imports/media_name.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using KeyValues = std::map<std::string, std::string>;
using Tags = std::vector<std::string>;

struct NameCase {
  std::string name;
  std::optional<ParsedMediaName> expected;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }
};

ParsedMediaName parsed(std::string title, std::string date, Tags tags = {}, KeyValues key_values = {}) {
  return ParsedMediaName{std::move(title), std::move(date), std::move(tags), std::move(key_values)};
}

class ParseMediaFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ParseMediaFileName, SplitsTheName) { EXPECT_EQ(parse_media_file_name(GetParam().name), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseMediaFileName,
    ::testing::Values(
        NameCase{"Some Film (2001).mkv", parsed("Some Film", "2001")},
        NameCase{"Some Film (2001) - thumbnail.jpg", parsed("Some Film", "2001", {"thumbnail"})},
        NameCase{"Some Film (2001) {lang-en} {cut-directors} - Disc 2 (HD) - thumbnail.png",
                 parsed("Some Film", "2001", {"Disc 2", "thumbnail"}, {{"lang", "en"}, {"cut", "directors"}})},
        NameCase{"Film (2001) {cut - directors}", parsed("Film", "2001", {"directors}"}, {{"cut", "directors"}})},
        NameCase{"Some Film - Extended (2001).mkv", parsed("Some Film", "2001", {"Extended"})},
        NameCase{"Film {a-b} {a-c} (1999).mp4", parsed("Film", "1999", {}, {{"a", "c"}})},
        NameCase{"Film {nokey} {-v} {k-} (1999).mp4", parsed("Film", "1999")},
        NameCase{"Film {x-y (1999).mp4", parsed("Film", "1999")},
        NameCase{"A (x (2001) y).mkv", parsed("A", "2001")},
        NameCase{"A) (2001).mkv", parsed("A)", "2001")},
        NameCase{"(2001).mkv", parsed("", "2001")},
        NameCase{"Film ( 2001 ).mkv", parsed("Film", " 2001 ")},
        NameCase{"Film ().mkv", parsed("Film", "")},
        NameCase{"Film.mkv", std::nullopt},
        NameCase{"Film (2001.mkv", std::nullopt},
        NameCase{"Film 2001).mkv", std::nullopt},
        NameCase{".mkv", std::nullopt},
        NameCase{"", std::nullopt},
        NameCase{"Film (2001)", parsed("Film", "2001")},
        NameCase{"Film (2001).tar.gz", parsed("Film", "2001")},
        NameCase{"Film (2001).a\\b", parsed("Film", "2001")},
        NameCase{"Film (2001).x) y", parsed("Film", "2001")},
        NameCase{"Film (2001) -  - x", parsed("Film", "2001", {"x"})},
        NameCase{"Film (2001) - {a-b} (c)", parsed("Film", "2001", {}, {{"a", "b"}})},
        NameCase{"Film (2001) - a - b - c.mkv", parsed("Film", "2001", {"a", "b", "c"})},
        // Every White_Space character is trimmed: U+3000, U+00A0, U+2028, tab.
        NameCase{"\xE3\x80\x80 Film\xC2\xA0 (2001) - \xE2\x80\xA8tag\t.mkv", parsed("Film", "2001", {"tag"})},
        // Other characters are kept, including a zero-width space (not White_Space).
        NameCase{"\xE2\x80\x8B" "Fi\xC3\xA9 (2001).mkv", parsed("\xE2\x80\x8B" "Fi\xC3\xA9", "2001")}));

TEST(ParseMediaFileName, ExtensionIsOnlyTheTextAfterTheLastDot) {
  // "Film (2001).tar" is the stem, so a "(" group still closes inside it.
  auto name = parse_media_file_name("Film (2001).tar.gz");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->release_date_text, "2001");
  // A ")" that only the extension holds does not close the group.
  EXPECT_EQ(parse_media_file_name("Film (2001.x)"), std::nullopt);
}

struct DateCase {
  std::string text;
  std::optional<ReleaseDate> expected;
  friend void PrintTo(const DateCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

ReleaseDate year(std::uint32_t y) { return ReleaseDate::Year{y}; }
ReleaseDate date(std::int32_t y, int m, int d) {
  return ReleaseDate::FullDate{CalendarDate{y, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)}};
}

class ParseReleaseDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(ParseReleaseDate, ReadsYearsAndDates) { EXPECT_EQ(parse_release_date(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Texts, ParseReleaseDate,
                         ::testing::Values(DateCase{"2001", year(2001)}, DateCase{"+2001", year(2001)},
                                           DateCase{"0", year(0)}, DateCase{"4294967295", year(4294967295u)},
                                           DateCase{"4294967296", std::nullopt}, DateCase{"++2001", std::nullopt},
                                           DateCase{"-0", std::nullopt}, DateCase{"2001-05-03", date(2001, 5, 3)},
                                           DateCase{"03/05/2001", date(2001, 5, 3)},
                                           DateCase{"05-03-2001", date(2001, 5, 3)},
                                           DateCase{"5-3-2001", date(2001, 5, 3)},
                                           DateCase{"2000-02-29", date(2000, 2, 29)},
                                           DateCase{"1900-02-29", std::nullopt},
                                           DateCase{"2001-13-01", std::nullopt},
                                           DateCase{"31/04/2001", std::nullopt}, DateCase{"abc", std::nullopt},
                                           DateCase{"", std::nullopt}, DateCase{" 2001", std::nullopt},
                                           DateCase{"2001 ", std::nullopt},
                                           DateCase{"2001/05/03", std::nullopt},
                                           DateCase{"2001-05-03x", std::nullopt}));

}  // namespace
}  // namespace quorvel
