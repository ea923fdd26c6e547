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

Utf8Sequence decode_utf8_sequence(std::string_view bytes, std::size_t at) {
  auto b = static_cast<std::uint8_t>(bytes[at]);
  if (b < 0x80) return {true, 1, b};
  std::size_t length = 0;
  // The bounds of the second byte rule out overlong forms, surrogates and
  // code points above U+10FFFF.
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
  while (n < length && at + n < bytes.size()) {
    auto c = static_cast<std::uint8_t>(bytes[at + n]);
    bool ok = n == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
    value = (value << 6) | (c & 0x3F);
    ++n;
  }
  if (n == length) return {true, length, value};
  return {false, n, 0};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII is most of what is checked: no call for it.
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Sequence sequence = decode_utf8_sequence(text, i);
    if (!sequence.valid) return false;
    i += sequence.length;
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

std::string_view Reader::text_view() {
  std::uint64_t n = count();
  need(n);
  auto view = raw(static_cast<std::size_t>(n));
  std::string_view text = as_text(view);
  if (!is_valid_utf8(text)) throw DecodeFailure{DecodeError::InvalidUtf8};
  return text;
}

std::string Reader::text() { return std::string(text_view()); }

Bytes Reader::bytes() {
  std::uint64_t n = count();
  need(n);
  auto view = raw(static_cast<std::size_t>(n));
  return Bytes(view.begin(), view.end());
}

DateTime Reader::date_time() {
  // Parsed where it lies: every block and record carries one.
  auto parsed = parse_rfc3339(text_view());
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
