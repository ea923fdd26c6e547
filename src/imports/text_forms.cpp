#include "imports/text_forms.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace quorvel {

namespace {

// Length of the valid UTF-8 sequence at `i` and its code point, or the
// number of bytes (at least 1) that form the invalid start there.
struct Decoded {
  bool valid = false;
  std::size_t length = 1;
  char32_t code_point = 0;
};

Decoded decode_at(std::string_view bytes, std::size_t i) {
  auto b = static_cast<std::uint8_t>(bytes[i]);
  if (b < 0x80) return {true, 1, b};
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  char32_t value = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    value = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    value = b & 0x0F;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    value = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return {false, 1, 0};
  }
  std::size_t n = 1;
  while (n < length && i + n < bytes.size()) {
    auto c = static_cast<std::uint8_t>(bytes[i + n]);
    bool ok = n == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
    value = (value << 6) | (c & 0x3F);
    ++n;
  }
  if (n == length) return {true, length, value};
  return {false, n, 0};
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

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Decoded d = decode_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += d.length;
  }
  return out;
}

std::string quoted_form(std::string_view bytes) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < bytes.size()) {
    Decoded d = decode_at(bytes, i);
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
