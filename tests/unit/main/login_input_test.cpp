#include "main/login_input.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace quorvel {
namespace {

TEST(ParseEmail, AcceptsOneAtSignBetweenTwoParts) {
  struct Case {
    std::string_view line;
    EmailAddress expected;
  };
  const Case cases[] = {
      {"user@example.com\n", {"user", "example.com"}},
      {"  user  @  example.com  \n", {"user", "example.com"}},
      {"\t\xC2\xA0user@example.com\xE3\x80\x80\r\n", {"user", "example.com"}},
      {"USER@EXAMPLE.COM", {"USER", "EXAMPLE.COM"}},
      {"first last@dotless", {"first last", "dotless"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_email(c.line), c.expected) << c.line;
}

TEST(ParseEmail, RejectsEverythingElse) {
  for (std::string_view line : {"", "\n", "no at sign\n", "a@b@c\n", "@example.com\n", "user@\n", "  @example.com",
                                "user@ \t\n", "\xE2\x80\x83@x", "@", "@@"}) {
    EXPECT_EQ(parse_email(line), std::nullopt) << line;
  }
}

TEST(ParseAuthCode, ReadsAnUnsigned32BitNumber) {
  struct Case {
    std::string_view line;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"123\n", 123},        {"+123", 123},         {"  0123  \n", 123},   {"4294967295\n", 4294967295u},
      {"0", 0},              {"-1\n", std::nullopt}, {"12 34\n", std::nullopt}, {"4294967296\n", std::nullopt},
      {"abc\n", std::nullopt}, {"", std::nullopt},   {"\n", std::nullopt},  {"+\n", std::nullopt},
      {"++1", std::nullopt}, {"12a", std::nullopt}, {"0x10", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_auth_code(c.line), c.expected) << c.line;
}

TEST(PromptLine, ReturnsEachLineWithItsEndThenNothing) {
  std::istringstream in("first\n\nnot utf-8 \xFF\nlast without end");
  std::ostringstream out;
  EXPECT_EQ(prompt_line("Enter your email:", in, out), "first\n");
  EXPECT_EQ(prompt_line("Enter your email:", in, out), "\n");
  EXPECT_EQ(prompt_line("Enter your email:", in, out), "");
  EXPECT_EQ(prompt_line("Email sent! enter authorization code: ", in, out), "last without end");
  EXPECT_EQ(prompt_line("Enter your email:", in, out), std::nullopt);
  EXPECT_EQ(out.str(),
            "Enter your email:\nEnter your email:\nEnter your email:\nEmail sent! enter authorization code: \n"
            "Enter your email:\n");
}

TEST(PromptLine, EmptyInputGivesNothing) {
  std::istringstream in("");
  std::ostringstream out;
  EXPECT_EQ(prompt_line("Enter your email:", in, out), std::nullopt);
}

}  // namespace
}  // namespace quorvel
