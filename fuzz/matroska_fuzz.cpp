// The Matroska header reader, on the input as a whole file.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "platform/linux/fileio.hpp"
#include "platform/linux/matroska.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  static fuzz::MemoryFile memory;
  auto file = open_file_with_size(memory.hold(data, size));
  QUORVEL_FUZZ_CHECK(file.has_value());
  auto info = read_matroska(*file);
  if (!info) return 0;
  for (const MatroskaTrack& track : info->tracks) {
    if (track.video) (void)matroska_display_size(*track.video);
  }
  return 0;
}
