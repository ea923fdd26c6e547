#pragma once
// Instants in UTC and their RFC 3339 text, as stored in every record.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// An instant: whole seconds since the unix epoch (negative before it) and the
// nanoseconds within that second. Nanoseconds of 1,000,000,000 or more mark a
// leap second: the instant lies in the 61st second of the minute that
// `seconds` falls in.
struct DateTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  static DateTime now();
  static DateTime from_unix(std::int64_t seconds, std::uint32_t nanoseconds = 0) {
    return DateTime{seconds, nanoseconds};
  }

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// How long after `earlier` the instant `later` lies, negative when before it,
// to the nanosecond: the one subtraction of instants, so that elapsed time is
// measured the same way everywhere (`now - sent > kLimit`). A leap second's
// nanoseconds past 1,000,000,000 carry into the second after it. Differences
// beyond about 292 years stop at the bounds of std::chrono::nanoseconds.
std::chrono::nanoseconds operator-(const DateTime& later, const DateTime& earlier);

// A span of time: whole seconds and the nanoseconds below one second.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  friend auto operator<=>(const Duration&, const Duration&) = default;
  friend bool operator==(const Duration&, const Duration&) = default;
};

// RFC 3339 in UTC ending in "Z": no fraction for a whole second, else 3, 6 or
// 9 digits, whichever is shortest exact; years outside 0..9999 get a sign.
std::string format_rfc3339(const DateTime& instant);

// Reads every form `format_rfc3339` writes, and leniently: "t" or a space
// between date and time, "z" / "UTC" in any case or a numeric offset, trailing
// white space, any number of fraction digits. The result is in UTC.
std::optional<DateTime> parse_rfc3339(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// The days of `month` (1 to 12) in the proleptic Gregorian `year`.
unsigned days_in_month(std::int64_t year, unsigned month);
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

}  // namespace quorvel
