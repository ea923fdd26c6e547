// The FLAC header reader on bytes in memory, with and without pictures.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "platform/linux/flac.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  using namespace quorvel::fuzz;
  const ByteView bytes = input_bytes(data, size);
  auto with_pictures = probe_flac(bytes, true);
  auto without = probe_flac(bytes, false);
  // Asking for pictures changes nothing else; only a damaged picture, which
  // is then parsed, can fail the probe.
  if (with_pictures) {
    QUORVEL_FUZZ_CHECK(without.has_value());
    QUORVEL_FUZZ_CHECK(with_pictures->comments == without->comments);
    QUORVEL_FUZZ_CHECK(with_pictures->total_samples == without->total_samples);
    for (const FlacComment& comment : with_pictures->comments) {
      QUORVEL_FUZZ_CHECK(is_valid_utf8(comment.name) && is_valid_utf8(comment.value));
    }
  }
  return 0;
}
