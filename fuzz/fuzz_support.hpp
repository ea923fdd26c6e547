#pragma once
// What the fuzz targets share: a check that stops the run with a finding, the
// round trip of a reader that has a writer, and an in-memory file for the
// readers that take a path or an open file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "encoding/compact.hpp"

#define QUORVEL_FUZZ_CHECK(condition)                                                                   \
  do {                                                                                                  \
    if (!(condition)) {                                                                                 \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);          \
      std::abort();                                                                                     \
    }                                                                                                   \
  } while (0)

namespace quorvel::fuzz {

inline ByteView input_bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// What a value re-encodes to must decode again, to the same bytes and the
// same debug form (compared as text, so that a NaN equals itself), and its
// encoding cut one byte short must be refused as truncated: a reader takes
// exactly what its writer puts.
template <class T, class Encode, class Decode>
void check_round_trip(const T& value, Encode encode, Decode decode) {
  const Bytes first = encode(value);
  auto again = decode(ByteView(first));
  QUORVEL_FUZZ_CHECK(again.has_value());
  QUORVEL_FUZZ_CHECK(encode(*again) == first);
  QUORVEL_FUZZ_CHECK(debug_value(*again) == debug_value(value));
  if (!first.empty()) {
    auto cut = decode(ByteView(first).first(first.size() - 1));
    QUORVEL_FUZZ_CHECK(!cut.has_value() && cut.error() == DecodeError::TruncatedInput);
  }
}

template <class T>
void check_compact_round_trip(const T& value) {
  check_round_trip(
      value, [](const T& v) { return encode_compact(v); }, [](ByteView bytes) { return decode_compact<T>(bytes); });
}

// An anonymous in-memory file that each input replaces; its path opens it
// like any file on disk.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) { QUORVEL_FUZZ_CHECK(fd_ >= 0); }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Replaces the content and returns the path.
  std::string hold(const std::uint8_t* data, std::size_t size) {
    QUORVEL_FUZZ_CHECK(::ftruncate(fd_, 0) == 0);
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      QUORVEL_FUZZ_CHECK(n > 0);
      done += static_cast<std::size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd_);
  }

 private:
  int fd_;
};

}  // namespace quorvel::fuzz
