// The address grammar of quorvel-server: text as `--allow` and typed
// addresses give it, and a local part and domain as a sign-in body or a grant
// carries them (split at the first byte 0x01, so that either may hold an @ or
// anything else). What is taken must be canonical, within the bounds, made
// of the grammar's characters only, its own canonical form, the same for any
// case of the input, and give a mail whose headers are exactly To and Subject.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "server/address.hpp"
#include "server/mail.hpp"
#include "server/signin.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::server;

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void check_taken(const EmailAddress& given, const EmailAddress& canonical) {
  QUORVEL_FUZZ_CHECK(!canonical.user.empty() && canonical.user.size() <= kMaxLocalPartBytes);
  QUORVEL_FUZZ_CHECK(!canonical.domain.empty());
  const std::string text = to_string(canonical);
  QUORVEL_FUZZ_CHECK(text.size() <= kMaxAddressBytes);
  QUORVEL_FUZZ_CHECK(text.find('@') == canonical.user.size() && text.rfind('@') == canonical.user.size());
  QUORVEL_FUZZ_CHECK(canonical.user.front() != '-' && canonical.user.front() != '.');
  for (char c : text) {
    QUORVEL_FUZZ_CHECK(c > ' ' && c < 0x7f && !(c >= 'A' && c <= 'Z'));
    QUORVEL_FUZZ_CHECK(c != ',' && c != '<' && c != '>' && c != '"' && c != '(' && c != ')' && c != '\\');
  }
  auto again = canonical_address(canonical);
  QUORVEL_FUZZ_CHECK(again && *again == canonical);
  auto shouted = canonical_address(EmailAddress{upper(given.user), upper(given.domain)});
  QUORVEL_FUZZ_CHECK(shouted && *shouted == canonical);
  QUORVEL_FUZZ_CHECK(AllowList({text}).allows(canonical));
  QUORVEL_FUZZ_CHECK(AllowList({"@" + canonical.domain}).allows(canonical));

  const std::string mail = code_mail_text(CodeMail{canonical, 123456});
  const std::string head = mail.substr(0, mail.find("\n\n"));
  QUORVEL_FUZZ_CHECK(head == "To: " + text + "\nSubject: Your Quorvel sign-in code");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorvel::fuzz::input_text(data, size);
  if (auto parsed = parse_address(text)) {
    const std::size_t at = text.find('@');
    check_taken(EmailAddress{std::string(text.substr(0, at)), std::string(text.substr(at + 1))}, *parsed);
  }
  (void)check_allow_rule(text);
  const std::size_t split = text.find('\x01');
  const EmailAddress given{std::string(text.substr(0, split)),
                           split == std::string_view::npos ? std::string() : std::string(text.substr(split + 1))};
  if (auto canonical = canonical_address(given)) {
    check_taken(given, *canonical);
  } else {
    QUORVEL_FUZZ_CHECK(!canonical.error().empty());
  }
  return 0;
}
