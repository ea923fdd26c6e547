// The Exif reader on bytes in memory, and the photo values folded from its
// entries.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "photos/photo_exif.hpp"
#include "platform/linux/exif.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  using namespace quorvel::fuzz;
  auto entries = read_exif_entries(input_bytes(data, size));
  if (!entries) return 0;
  for (const ExifField& field : *entries) {
    if (const auto* text = std::get_if<std::string>(&field.value)) QUORVEL_FUZZ_CHECK(is_valid_utf8(*text));
  }
  PhotoExifValues values = fold_photo_exif(*entries);
  QUORVEL_FUZZ_CHECK(values.orientation <= 8);
  if (values.created_at) (void)format_rfc3339(exif_date_time_instant(*values.created_at));
  return 0;
}
