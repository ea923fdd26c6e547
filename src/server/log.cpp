#include "server/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quorvel::server {

namespace {

// The length of the printable UTF-8 sequence that starts `text`, or 0 when
// it starts with no such sequence.
std::size_t printable_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead >= 0x20 && lead < 0x7f) return 1;
  std::size_t length = 0;
  std::uint32_t point = 0;
  std::uint32_t least = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    point = lead & 0x1fu;
    least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    point = lead & 0x0fu;
    least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    point = lead & 0x07u;
    least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0u) != 0x80) return 0;
    point = (point << 6) | (byte(i) & 0x3fu);
  }
  const bool overlong = point < least;
  const bool surrogate = point >= 0xd800 && point <= 0xdfff;
  const bool c1_control = point >= 0x80 && point <= 0x9f;
  // Line and paragraph separators end a line for some readers; embeddings,
  // overrides and isolates reorder what a terminal shows.
  const bool layout = point == 0x2028 || point == 0x2029 || (point >= 0x202a && point <= 0x202e) ||
                      (point >= 0x2066 && point <= 0x2069) || point == 0x200e || point == 0x200f ||
                      point == 0x061c;
  if (overlong || surrogate || point > 0x10ffff || c1_control || layout) return 0;
  return length;
}

}  // namespace

std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (text.front() == '\\') {
      out += "\\\\";
      text.remove_prefix(1);
      continue;
    }
    if (const std::size_t length = printable_sequence(text); length > 0) {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    const auto byte = static_cast<std::uint8_t>(text.front());
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
    text.remove_prefix(1);
  }
  return out;
}

void log_line(std::string_view text) {
  std::string line = "quorvel-server: ";
  line.append(escaped(text)).push_back('\n');
  // Standard error is unbuffered; one write keeps the line whole.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace quorvel::server
