#include "encoding/text_forms.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(QuotedForm, EscapesWhatCannotBePrinted) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Film (abc).mkv", "\"Film (abc).mkv\""},
      {"", "\"\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"it's", "\"it's\""},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAC", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAC\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"del\x7F", "\"del\\u{7f}\""},
      {"nbsp\xC2\xA0", "\"nbsp\\u{a0}\""},
      {"zwsp\xE2\x80\x8B", "\"zwsp\\u{200b}\""},
      {"bom\xEF\xBB\xBF", "\"bom\\u{feff}\""},
      {"bad\xFF", "\"bad\\xFF\""},
      {"cut\xE6\x97", "\"cut\\xE6\\x97\""},
      {"\xC0\xAF", "\"\\xC0\\xAF\""},
      {"surrogate\xED\xA0\x80", "\"surrogate\\xED\\xA0\\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.in), c.out) << c.out;
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A cut three-byte sequence is one replacement; a bad continuation byte
  // starts afresh.
  EXPECT_EQ(utf8_lossy("\xE6\x97" "x"), "\xEF\xBF\xBD" "x");
  EXPECT_EQ(utf8_lossy("\xE6\x41"), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x8E"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quorvel
