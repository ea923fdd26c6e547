#include "main/login_input.hpp"

#include <algorithm>
#include <charconv>

#include "encoding/compact.hpp"
#include "encoding/text_forms.hpp"

namespace quorvel {

std::optional<std::string> prompt_line(std::string_view prompt, std::istream& in, std::ostream& out) {
  out << prompt << '\n' << std::flush;
  std::string line;
  std::getline(in, line);
  // getline consumed a line end exactly when it stopped short of the end.
  bool had_line_end = static_cast<bool>(in) && !in.eof();
  if (line.empty() && !had_line_end) return std::nullopt;
  if (had_line_end) line.push_back('\n');
  if (!is_valid_utf8(line)) return std::string();
  return line;
}

std::optional<EmailAddress> parse_email(std::string_view text) {
  auto at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return std::nullopt;
  std::string_view user = trim_unicode_white_space(text.substr(0, at));
  std::string_view domain = trim_unicode_white_space(text.substr(at + 1));
  if (user.empty() || domain.empty()) return std::nullopt;
  return EmailAddress{std::string(user), std::string(domain)};
}

std::optional<std::uint32_t> parse_auth_code(std::string_view text) {
  std::string_view digits = trim_unicode_white_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t code = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return code;
}

}  // namespace quorvel
