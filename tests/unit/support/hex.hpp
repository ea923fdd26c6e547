#pragma once
// Bytes written out as hexadecimal text in tests; anything but a hex digit
// (spaces, line breaks) only separates them.

#include <cstdint>
#include <string_view>

#include "encoding/compact.hpp"

namespace quorvel::testing {

inline Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

}  // namespace quorvel::testing
