// The reader of ffprobe's JSON output and the probe values taken from it.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "shows/video_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  using namespace quorvel::fuzz;
  auto output = read_ffprobe_output(input_text(data, size));
  if (output) (void)video_probe_from_ffprobe_output(*output);
  return 0;
}
