// The file-name parser and the release date it leads to. A date that
// parses must survive the byte form of a show's metadata.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "imports/media_name.hpp"
#include "shows/show_metadata.hpp"

namespace {

void check_release_date(std::string_view text) {
  using namespace quorvel;
  auto date = parse_release_date(text);
  if (!date) return;
  Writer w;
  encode(w, *date);
  Reader r(w.data());
  ReleaseDate again;
  try {
    decode(r, again);
  } catch (const DecodeFailure&) {
    QUORVEL_FUZZ_CHECK(!"a parsed release date does not read back");
  }
  QUORVEL_FUZZ_CHECK(again == *date);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view name = fuzz::input_text(data, size);
  check_release_date(name);
  auto parsed = parse_media_file_name(name);
  if (!parsed) return 0;
  check_release_date(parsed->release_date_text);
  return 0;
}
