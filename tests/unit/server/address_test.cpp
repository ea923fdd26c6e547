#include "server/address.hpp"

#include <gtest/gtest.h>

namespace quorvel::server {
namespace {

TEST(Address, CanonicalFormsAndRefusals) {
  struct Case {
    std::string user;
    std::string domain;
    std::optional<std::string> canonical;  // nothing: refused
  };
  const std::string local64(64, 'a');
  const std::string label63(63, 'b');
  // 64 + 1 + 189 = 254 bytes: the longest address taken.
  const std::string domain189 = label63 + "." + label63 + "." + std::string(61, 'c');
  const Case cases[] = {
      {"alice", "example.org", "alice@example.org"},
      {"ALICE", "Example.ORG", "alice@example.org"},
      {"first.last+tag", "sub.example.org", "first.last+tag@sub.example.org"},
      {"!#$%&'*+/=?^_`{|}~", "example.org", "!#$%&'*+/=?^_`{|}~@example.org"},
      {"o-k", "xn--bcher-kva.example", "o-k@xn--bcher-kva.example"},
      {"a", "localhost", "a@localhost"},
      {"a", "1-2.example", "a@1-2.example"},
      {local64, domain189, local64 + "@" + domain189},
      {"", "example.org", std::nullopt},
      {"a@b", "example.org", std::nullopt},
      {"attacker@evil.test, x", "example.org", std::nullopt},
      {"a\nBcc: boss@example.org", "example.org", std::nullopt},
      {std::string("a\0b", 3), "example.org", std::nullopt},
      {"a b", "example.org", std::nullopt},
      {"\"quoted\"", "example.org", std::nullopt},
      {"a(comment)", "example.org", std::nullopt},
      {"caf\xc3\xa9", "example.org", std::nullopt},        // NFC é
      {"cafe\xcc\x81", "example.org", std::nullopt},       // NFD e + combining acute
      {"a", "b\xc3\xbc" "cher.example", std::nullopt},     // an international name not as an A-label
      {".a", "example.org", std::nullopt},
      {"a.", "example.org", std::nullopt},
      {"a..b", "example.org", std::nullopt},
      {"-oQ/tmp/x", "example.org", std::nullopt},
      {"a\x7f", "example.org", std::nullopt},
      {local64 + "a", "example.org", std::nullopt},
      {std::string(16300, 'a'), "example.org", std::nullopt},
      {local64, domain189 + "c", std::nullopt},  // 255 bytes
      {"a", "", std::nullopt},
      {"a", "example..org", std::nullopt},
      {"a", ".example.org", std::nullopt},
      {"a", "example.org.", std::nullopt},
      {"a", "-example.org", std::nullopt},
      {"a", "example-.org", std::nullopt},
      {"a", "exa_mple.org", std::nullopt},
      {"a", "[127.0.0.1]", std::nullopt},
      {"a", "example.org\r\nBcc: x@y.org", std::nullopt},
      {"a", label63 + "b.org", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user.substr(0, 80) + " @ " + c.domain.substr(0, 80));
    auto got = canonical_address(EmailAddress{c.user, c.domain});
    if (c.canonical) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(to_string(*got), *c.canonical);
      EXPECT_EQ(canonical_address(*got).value(), *got) << "the canonical form is its own";
    } else {
      ASSERT_FALSE(got);
      EXPECT_FALSE(got.error().empty());
      for (char ch : got.error()) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "the reason is plain text";
    }
  }
}

TEST(Address, ParsedFromText) {
  EXPECT_EQ(to_string(parse_address("Me@Example.org").value()), "me@example.org");
  for (const char* text : {"", "me", "me@", "@example.org", "a@b@example.org"}) {
    EXPECT_FALSE(parse_address(text)) << text;
  }
  EXPECT_EQ(canonical_domain("Example.ORG").value(), "example.org");
  EXPECT_FALSE(canonical_domain("exa mple.org"));
}

}  // namespace
}  // namespace quorvel::server
