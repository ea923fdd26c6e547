#include "server/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::server {
namespace {

TEST(EscapedText, KeepsPrintableTextAndEscapesTheRestUnambiguously) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"device 7 remote 127.0.0.1:5: connected", "device 7 remote 127.0.0.1:5: connected"},
      {"Zoë's Phone \u2603 \U0001F600", "Zoë's Phone \u2603 \U0001F600"},
      // A line break cannot start a forged line.
      {"x\ndevice 4242: signed in as boss@example.org", "x\\x0adevice 4242: signed in as boss@example.org"},
      {"a\r\tb", "a\\x0d\\x09b"},
      {std::string("a\0b", 3), "a\\x00b"},
      // Terminal control: ESC, DEL, and the one-byte and two-byte CSI.
      {"\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
      {"\x7f", "\\x7f"},
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},
      // A backslash is escaped too, so a literal "\x0a" cannot pass for a newline.
      {"\\x0a", "\\\\x0a"},
      // Separators and direction overrides that reshape what a reader sees.
      {"a\u2028b\u202ec", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xaec"},
      // Broken UTF-8: a lone continuation, a cut sequence, an overlong form, a surrogate, past U+10FFFF.
      {"\x80", "\\x80"},
      {"\xe2\x98", "\\xe2\\x98"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escaped(c.in), c.out);
  }
}

}  // namespace
}  // namespace quorvel::server
