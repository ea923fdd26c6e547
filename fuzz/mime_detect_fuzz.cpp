// Recognising a file by its signature. The input holds the head window, the
// tail window and then the file name.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "storage/mime_detect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  using namespace quorvel::fuzz;
  const std::size_t window = static_cast<std::size_t>(kMimeWindowSize);
  const ByteView all = input_bytes(data, size);
  const ByteView head = all.first(std::min(size, window));
  const ByteView tail = all.subspan(head.size()).first(std::min(size - head.size(), window));
  const std::string_view name = input_text(data, size).substr(head.size() + tail.size());
  auto type = mime_type_from_windows(head, tail, name);
  // The name matters only to tell DNG from TIFF.
  if (type && *type != MimeType::Tiff && *type != MimeType::Dng) {
    QUORVEL_FUZZ_CHECK(mime_type_from_windows(head, tail, "") == type);
  }
  return 0;
}
