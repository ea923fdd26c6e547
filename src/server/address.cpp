#include "server/address.hpp"

#include <fmt/format.h>

namespace quorvel::server {

namespace {

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The characters of a dot-atom's atoms besides letters and digits.
bool is_atom_symbol(char c) { return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Names the first byte that is not printable ASCII, if there is one.
std::string odd_byte(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return fmt::format("a control character (0x{:02x})", byte);
    if (byte >= 0x80) return "a byte outside ASCII (international names go as xn-- labels)";
  }
  return {};
}

std::expected<void, std::string> check_local_part(std::string_view user) {
  if (user.empty()) return std::unexpected(std::string("the part before the @ is empty"));
  if (user.size() > kMaxLocalPartBytes) {
    return std::unexpected(fmt::format("the part before the @ is over {} bytes", kMaxLocalPartBytes));
  }
  if (auto odd = odd_byte(user); !odd.empty()) return std::unexpected("the part before the @ holds " + odd);
  if (user.front() == '.' || user.back() == '.' || user.find("..") != std::string_view::npos) {
    return std::unexpected(std::string("the part before the @ has a dot at an end or two in a row"));
  }
  if (user.front() == '-') return std::unexpected(std::string("the part before the @ starts with a hyphen"));
  for (char c : user) {
    if (c != '.' && !is_letter_or_digit(c) && !is_atom_symbol(c)) {
      return std::unexpected(fmt::format("the part before the @ holds '{}'", c));
    }
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> canonical_domain(std::string_view domain) {
  if (domain.empty()) return std::unexpected(std::string("the domain is empty"));
  if (domain.size() > kMaxDomainBytes) {
    return std::unexpected(fmt::format("the domain is over {} bytes", kMaxDomainBytes));
  }
  if (auto odd = odd_byte(domain); !odd.empty()) return std::unexpected("the domain holds " + odd);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, end - start);
    if (label.empty()) return std::unexpected(std::string("the domain has an empty label"));
    if (label.size() > 63) return std::unexpected(std::string("a label of the domain is over 63 bytes"));
    if (label.front() == '-' || label.back() == '-') {
      return std::unexpected(std::string("a label of the domain starts or ends with a hyphen"));
    }
    for (char c : label) {
      if (c != '-' && !is_letter_or_digit(c)) return std::unexpected(fmt::format("the domain holds '{}'", c));
    }
    if (end == domain.size()) break;
    start = end + 1;
  }
  return lowered(domain);
}

bool same_ascii_case_aside(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::expected<EmailAddress, std::string> canonical_address(const EmailAddress& given) {
  if (auto local = check_local_part(given.user); !local) return std::unexpected(local.error());
  auto domain = canonical_domain(given.domain);
  if (!domain) return std::unexpected(domain.error());
  if (given.user.size() + 1 + domain->size() > kMaxAddressBytes) {
    return std::unexpected(fmt::format("the address is over {} bytes", kMaxAddressBytes));
  }
  return EmailAddress{lowered(given.user), std::move(*domain)};
}

std::expected<EmailAddress, std::string> parse_address(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return std::unexpected(std::string("there is no @"));
  if (text.find('@', at + 1) != std::string_view::npos) return std::unexpected(std::string("there is more than one @"));
  return canonical_address(EmailAddress{std::string(text.substr(0, at)), std::string(text.substr(at + 1))});
}

}  // namespace quorvel::server
