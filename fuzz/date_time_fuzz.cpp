// Date-time text as records carry it, and the calendar dates of show
// metadata: what reads must be written in a form that reads back the same.

#include <cstddef>
#include <cstdint>

#include "encoding/date_time.hpp"
#include "fuzz_support.hpp"
#include "shows/show_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  using namespace quorvel::fuzz;
  const std::string_view text = input_text(data, size);
  if (auto instant = parse_rfc3339(text)) {
    const std::string written = format_rfc3339(*instant);
    auto again = parse_rfc3339(written);
    QUORVEL_FUZZ_CHECK(again.has_value());
    QUORVEL_FUZZ_CHECK(*again == *instant);
    QUORVEL_FUZZ_CHECK(format_rfc3339(*again) == written);
    check_compact_round_trip(*instant);
  }
  if (auto date = parse_calendar_date(text)) {
    auto again = parse_calendar_date(format_calendar_date(*date));
    QUORVEL_FUZZ_CHECK(again.has_value() && *again == *date);
  }
  return 0;
}
