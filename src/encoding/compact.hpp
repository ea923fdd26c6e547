#pragma once
// The compact binary encoding: every stored record and every message to the
// servers and to peers. No names, tags or padding: the reader must know the
// type it expects and reads the fields in exactly the order they were written.
//
// A record opts in with QUORVEL_RECORD inside its definition, listing its
// fields once in stored order; that one list drives the writer, the reader and
// the debug print, so the three can never disagree:
//
//   struct Page {
//     std::uint32_t id = 0;
//     std::uint64_t stored_byte_length = 0;
//     QUORVEL_RECORD(Page, id, stored_byte_length)
//   };
//
// Types with a shape of their own (enumerations with fields, MimeType, ...)
// provide `void encode(Writer&, const T&)` and `void decode(Reader&, T&)` found
// by argument-dependent lookup, and a `std::string debug_string(const T&)`.

#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "encoding/date_time.hpp"

namespace quorvel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The same bytes seen as characters, with no check of what they hold.
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

enum class DecodeError : std::uint8_t {
  TruncatedInput = 0,
  OverlongVarint = 1,
  InvalidBool = 2,
  InvalidOptionTag = 3,
  InvalidUtf8 = 4,
  InvalidValue = 5,
};

std::string_view decode_error_text(DecodeError error);
// The kind's own name ("TruncatedInput", ...), for debug prints.
std::string_view decode_error_name(DecodeError error);

// Thrown by Reader on malformed input; `decode_compact` turns it into the
// returned DecodeError, so nothing partly decoded ever escapes.
struct DecodeFailure {
  DecodeError kind;
};

// The UTF-8 sequence that starts at `bytes[at]` (`at` < size): when valid,
// its length and code point; else the length of its longest start that could
// still have been valid (at least 1 byte). The one UTF-8 decoder of the
// program: the check below and the text forms stand on it.
struct Utf8Sequence {
  bool valid = false;
  std::size_t length = 1;
  char32_t code_point = 0;
};
Utf8Sequence decode_utf8_sequence(std::string_view bytes, std::size_t at);

bool is_valid_utf8(std::string_view text);

#define QUORVEL_RECORD(Type, ...)                                                 \
  auto compact_fields() { return std::tie(__VA_ARGS__); }                        \
  auto compact_fields() const { return std::tie(__VA_ARGS__); }                  \
  static constexpr std::string_view compact_type_name() { return #Type; }        \
  static constexpr std::string_view compact_field_names() { return #__VA_ARGS__; } \
  friend bool operator==(const Type&, const Type&) = default;

template <class T>
concept CompactRecord = requires(const T& v) {
  v.compact_fields();
  T::compact_type_name();
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void u16(std::uint16_t v) { varint(v); }
  void u32(std::uint32_t v) { varint(v); }
  void u64(std::uint64_t v) { varint(v); }
  void i16(std::int16_t v) { varint(static_cast<std::uint16_t>((static_cast<std::uint16_t>(v) << 1) ^ static_cast<std::uint16_t>(v >> 15))); }
  void i32(std::int32_t v) { varint((static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31)); }
  void i64(std::int64_t v) { varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  void f32(float v);
  void f64(double v);
  void count(std::uint64_t n) { varint(n); }
  void variant(std::uint32_t index) { varint(index); }
  void text(std::string_view v) {
    count(v.size());
    out_.insert(out_.end(), v.begin(), v.end());
  }
  void bytes(ByteView v) {
    count(v.size());
    raw(v);
  }
  // Bytes as they are, with no count before them.
  void raw(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); }
  void date_time(const DateTime& v) { text(format_rfc3339(v)); }
  void duration(const Duration& v) {
    u64(v.seconds);
    u32(v.nanoseconds);
  }

  template <class... T>
  void put(const T&... values) {
    (put_one(values), ...);
  }

  const Bytes& data() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }

  template <class T>
  void put_one(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      boolean(v);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      u8(v);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      u16(v);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      u32(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      u64(v);
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
      i16(v);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      i32(v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      i64(v);
    } else if constexpr (std::is_same_v<T, float>) {
      f32(v);
    } else if constexpr (std::is_same_v<T, double>) {
      f64(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      text(v);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      bytes(v);
    } else if constexpr (std::is_same_v<T, DateTime>) {
      date_time(v);
    } else if constexpr (std::is_same_v<T, Duration>) {
      duration(v);
    } else if constexpr (is_optional<T>::value) {
      boolean(v.has_value());
      if (v) put_one(*v);
    } else if constexpr (is_vector<T>::value) {
      count(v.size());
      for (const auto& e : v) put_one(e);
    } else if constexpr (is_map<T>::value) {
      count(v.size());
      for (const auto& [k, e] : v) {
        put_one(k);
        put_one(e);
      }
    } else if constexpr (CompactRecord<T>) {
      std::apply([&](const auto&... f) { (put_one(f), ...); }, v.compact_fields());
    } else {
      encode(*this, v);
    }
  }

  Bytes out_;
};

class Reader {
 public:
  explicit Reader(ByteView input) : in_(input) {}

  std::uint8_t u8() {
    need(1);
    return in_[pos_++];
  }
  bool boolean() {
    std::uint8_t b = u8();
    if (b > 1) throw DecodeFailure{DecodeError::InvalidBool};
    return b == 1;
  }
  bool option_tag() {
    std::uint8_t b = u8();
    if (b > 1) throw DecodeFailure{DecodeError::InvalidOptionTag};
    return b == 1;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(varint(16)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(varint(32)); }
  std::uint64_t u64() { return varint(64); }
  std::int16_t i16() {
    auto u = u16();
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 1) ^ (0u - (u & 1u))));
  }
  std::int32_t i32() {
    auto u = u32();
    return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1u)));
  }
  std::int64_t i64() {
    auto u = u64();
    return static_cast<std::int64_t>((u >> 1) ^ (0ull - (u & 1ull)));
  }
  float f32();
  double f64();
  std::uint64_t count() { return varint(64); }
  // A variant index; InvalidValue when the type has no such variant.
  std::uint32_t variant(std::uint32_t variant_count) {
    std::uint32_t index = u32();
    if (index >= variant_count) throw DecodeFailure{DecodeError::InvalidValue};
    return index;
  }
  std::string text();
  Bytes bytes();
  ByteView raw(std::size_t n) {
    need(n);
    ByteView v = in_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  DateTime date_time();
  Duration duration();

  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }

  // How many elements to reserve for a list of `count` elements of `size`
  // bytes each: never trusting the count beyond the bytes left or 1 MiB.
  std::size_t reservation(std::uint64_t count, std::size_t size) const {
    if (count > remaining()) return 0;
    std::size_t cap = (1u << 20) / (size == 0 ? 1 : size);
    return static_cast<std::size_t>(count < cap ? count : cap);
  }

  template <class... T>
  void get(T&... values) {
    (get_one(values), ...);
  }
  template <class T>
  T read() {
    T v{};
    get_one(v);
    return v;
  }

 private:
  void need(std::size_t n) const {
    if (n > remaining()) throw DecodeFailure{DecodeError::TruncatedInput};
  }
  std::uint64_t varint(int width);
  // A text checked as UTF-8, where it lies in the input.
  std::string_view text_view();

  template <class T>
  void get_one(T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      v = boolean();
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      v = u8();
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      v = u16();
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      v = u32();
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      v = u64();
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
      v = i16();
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      v = i32();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      v = i64();
    } else if constexpr (std::is_same_v<T, float>) {
      v = f32();
    } else if constexpr (std::is_same_v<T, double>) {
      v = f64();
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = text();
    } else if constexpr (std::is_same_v<T, Bytes>) {
      v = bytes();
    } else if constexpr (std::is_same_v<T, DateTime>) {
      v = date_time();
    } else if constexpr (std::is_same_v<T, Duration>) {
      v = duration();
    } else if constexpr (is_optional<T>::value) {
      if (option_tag()) {
        typename T::value_type inner{};
        get_one(inner);
        v = std::move(inner);
      } else {
        v.reset();
      }
    } else if constexpr (is_vector<T>::value) {
      std::uint64_t n = count();
      v.clear();
      v.reserve(reservation(n, sizeof(typename T::value_type)));
      for (std::uint64_t i = 0; i < n; ++i) {
        typename T::value_type e{};
        get_one(e);
        v.push_back(std::move(e));
      }
    } else if constexpr (is_map<T>::value) {
      std::uint64_t n = count();
      v.clear();
      for (std::uint64_t i = 0; i < n; ++i) {
        typename T::key_type k{};
        typename T::mapped_type e{};
        get_one(k);
        get_one(e);
        v.insert_or_assign(std::move(k), std::move(e));
      }
    } else if constexpr (CompactRecord<T>) {
      std::apply([&](auto&... f) { (get_one(f), ...); }, v.compact_fields());
    } else {
      decode(*this, v);
    }
  }

  ByteView in_;
  std::size_t pos_ = 0;
};

template <class T>
Bytes encode_compact(const T& value) {
  Writer w;
  w.put(value);
  return w.take();
}

// Reads one value from the start of `input`; bytes after it are ignored.
template <class T>
std::expected<T, DecodeError> decode_compact(ByteView input) {
  Reader r(input);
  try {
    return r.read<T>();
  } catch (const DecodeFailure& failure) {
    return std::unexpected(failure.kind);
  }
}

// Reads a list of `T` from the start of `input` as `decode_compact` reads a
// `std::vector<T>`, with the same failures, but hands each element to
// `visit` as soon as it is read, so that the list is never held whole. On a
// failure the elements before it have been handed over.
template <class T, class Visit>
std::expected<void, DecodeError> for_each_compact_element(ByteView input, Visit&& visit) {
  Reader r(input);
  try {
    const std::uint64_t count = r.count();
    for (std::uint64_t i = 0; i < count; ++i) visit(r.read<T>());
  } catch (const DecodeFailure& failure) {
    return std::unexpected(failure.kind);
  }
  return {};
}

// ---- debug print -------------------------------------------------------

std::string debug_quote(std::string_view text);
std::string debug_string(const DateTime& v);
std::string debug_string(const Duration& v);

template <class T>
std::string debug_value(const T& v);

template <class T>
std::string debug_record(const T& v) {
  std::string out(T::compact_type_name());
  out += " { ";
  std::string_view names = T::compact_field_names();
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          while (!names.empty() && (names.front() == ' ' || names.front() == ',')) names.remove_prefix(1);
          std::size_t end = names.find(',');
          std::string_view name = names.substr(0, end);
          names.remove_prefix(end == std::string_view::npos ? names.size() : end);
          while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
          if (!first) out += ", ";
          first = false;
          out += name;
          out += ": ";
          out += debug_value(field);
        };
        (one(f), ...);
      },
      v.compact_fields());
  out += " }";
  return out;
}

template <class T>
std::string debug_value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return debug_quote(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return fmt::format("<{} bytes>", v.size());
  } else if constexpr (is_optional<T>::value) {
    return v ? "Some(" + debug_value(*v) + ")" : "None";
  } else if constexpr (is_vector<T>::value) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + debug_value(v[i]);
    return out + "]";
  } else if constexpr (is_map<T>::value) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, e] : v) {
      out += (first ? "" : ", ") + debug_value(k) + ": " + debug_value(e);
      first = false;
    }
    return out + "}";
  } else if constexpr (CompactRecord<T>) {
    return debug_record(v);
  } else {
    return debug_string(v);
  }
}

}  // namespace quorvel
