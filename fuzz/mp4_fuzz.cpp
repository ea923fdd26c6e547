// The MP4 box reader and the probe built on it, on the input as a whole file.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "platform/linux/mp4.hpp"
#include "shows/video_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  static fuzz::MemoryFile memory;
  const std::string path = memory.hold(data, size);
  auto tracks = read_mp4_tracks(path);
  QUORVEL_FUZZ_CHECK(tracks || tracks.error() != Mp4Error::CannotOpen);
  auto probe = probe_mp4_dimensions(path);
  // The probe reports the first video track that the reader found.
  if (probe) QUORVEL_FUZZ_CHECK(tracks.has_value());
  return 0;
}
