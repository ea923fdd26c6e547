#pragma once
// Byte strings as tests build and read them.

#include <initializer_list>
#include <string>
#include <string_view>

#include "encoding/compact.hpp"

namespace quorvel::testing {

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The bytes of a text, as they are.
inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Bytes read as a text, as they are.
inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace quorvel::testing
