#include "main/login_input.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "encoding/compact.hpp"

namespace quorvel {

namespace {

// The UTF-8 forms of the code points with Unicode's White_Space property.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",                                      // next line
    "\xC2\xA0",                                      // no-break space
    "\xE1\x9A\x80",                                  // ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // en quad .. hair space
    "\xE2\x80\xA8", "\xE2\x80\xA9",                  // line and paragraph separators
    "\xE2\x80\xAF",                                  // narrow no-break space
    "\xE2\x81\x9F",                                  // medium mathematical space
    "\xE3\x80\x80",                                  // ideographic space
};

std::size_t white_space_prefix(std::string_view text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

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

std::optional<ParsedEmail> parse_email(std::string_view text) {
  auto at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return std::nullopt;
  std::string_view user = trim_unicode_white_space(text.substr(0, at));
  std::string_view domain = trim_unicode_white_space(text.substr(at + 1));
  if (user.empty() || domain.empty()) return std::nullopt;
  return ParsedEmail{std::string(user), std::string(domain)};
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
