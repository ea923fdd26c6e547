#include "encoding/compact.hpp"

#include <bit>

namespace quorvel {

std::string_view decode_error_text(DecodeError error) {
  switch (error) {
    case DecodeError::TruncatedInput: return "input ends inside a value";
    case DecodeError::OverlongVarint: return "varint longer than its width allows";
    case DecodeError::InvalidBool: return "boolean byte other than 0 or 1";
    case DecodeError::InvalidOptionTag: return "optional tag byte other than 0 or 1";
    case DecodeError::InvalidUtf8: return "text is not valid UTF-8";
    case DecodeError::InvalidValue: return "value out of range for its type";
  }
  return "unknown decode error";
}

std::string_view decode_error_name(DecodeError error) {
  switch (error) {
    case DecodeError::TruncatedInput: return "TruncatedInput";
    case DecodeError::OverlongVarint: return "OverlongVarint";
    case DecodeError::InvalidBool: return "InvalidBool";
    case DecodeError::InvalidOptionTag: return "InvalidOptionTag";
    case DecodeError::InvalidUtf8: return "InvalidUtf8";
    case DecodeError::InvalidValue: return "InvalidValue";
  }
  return "Unknown";
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

void Writer::f32(float v) {
  auto bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void Writer::f64(double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

float Reader::f32() {
  ByteView b = raw(4);
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(b[i]) << (8 * i);
  return std::bit_cast<float>(bits);
}

double Reader::f64() {
  ByteView b = raw(8);
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  return std::bit_cast<double>(bits);
}

std::uint64_t Reader::varint(int width) {
  // The last byte a width allows: 3rd for 16 bits, 5th for 32, 10th for 64,
  // and the largest value that byte may carry.
  const int max_bytes = (width + 6) / 7;
  const std::uint8_t last_limit = static_cast<std::uint8_t>((1u << (width - 7 * (max_bytes - 1))) - 1);
  std::uint64_t value = 0;
  int shift = 0;
  for (int i = 1;; ++i) {
    std::uint8_t b = u8();
    if (i == max_bytes) {
      if (b > last_limit) throw DecodeFailure{DecodeError::OverlongVarint};
      return value | (static_cast<std::uint64_t>(b) << shift);
    }
    value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return value;
    shift += 7;
  }
}

std::string Reader::text() {
  std::uint64_t n = count();
  need(n);
  auto view = raw(static_cast<std::size_t>(n));
  std::string s(reinterpret_cast<const char*>(view.data()), view.size());
  if (!is_valid_utf8(s)) throw DecodeFailure{DecodeError::InvalidUtf8};
  return s;
}

Bytes Reader::bytes() {
  std::uint64_t n = count();
  need(n);
  auto view = raw(static_cast<std::size_t>(n));
  return Bytes(view.begin(), view.end());
}

DateTime Reader::date_time() {
  auto parsed = parse_rfc3339(text());
  if (!parsed) throw DecodeFailure{DecodeError::InvalidValue};
  return *parsed;
}

Duration Reader::duration() {
  std::uint64_t seconds = u64();
  std::uint32_t nanos = u32();
  std::uint64_t carry = nanos / 1'000'000'000u;
  if (seconds > UINT64_MAX - carry) throw DecodeFailure{DecodeError::InvalidValue};
  return Duration{seconds + carry, static_cast<std::uint32_t>(nanos % 1'000'000'000u)};
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string debug_string(const DateTime& v) { return format_rfc3339(v); }

std::string debug_string(const Duration& v) { return fmt::format("{}.{:09}s", v.seconds, v.nanoseconds); }

}  // namespace quorvel
