#include "encoding/text_forms.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "encoding/compact.hpp"

namespace quorvel {

namespace {

// Every character of the Unicode White_Space property, UTF-8 encoded.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::size_t white_space_prefix(std::string_view text) {
  for (auto ws : kWhiteSpace) {
    if (text.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view text) {
  for (auto ws : kWhiteSpace) {
    if (text.ends_with(ws)) return ws.size();
  }
  return 0;
}

bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;  // controls
  if (c == 0x00AD || (c >= 0x0600 && c <= 0x0605) || c == 0x061C || c == 0x06DD || c == 0x070F ||
      c == 0x08E2 || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
      (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) ||
      (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 ||
      (c >= 0xE0020 && c <= 0xE007F)) {
    return false;  // format characters
  }
  if (c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
      c == 0x205F || c == 0x3000) {
    return false;  // separators other than the space
  }
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;  // private use
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;  // non-characters
  return true;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid text is appended a whole run at a time, from `run` up to the next
  // invalid sequence; ASCII needs no decoding.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Sequence d = decode_utf8_sequence(bytes, i);
    if (!d.valid) {
      out.append(bytes.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      run = i + d.length;
    }
    i += d.length;
  }
  out.append(bytes.substr(run));
  return out;
}

std::string quoted_form(std::string_view bytes) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < bytes.size()) {
    Utf8Sequence d = decode_utf8_sequence(bytes, i);
    if (!d.valid) {
      for (std::size_t k = 0; k < d.length; ++k) {
        out += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(bytes[i + k]));
      }
      i += d.length;
      continue;
    }
    switch (d.code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (printable(d.code_point)) {
          out.append(bytes.substr(i, d.length));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.code_point));
        }
    }
    i += d.length;
  }
  out += '"';
  return out;
}

}  // namespace quorvel
