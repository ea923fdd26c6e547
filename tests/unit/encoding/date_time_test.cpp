#include "encoding/date_time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvel {
namespace {

// An offset must not carry the instant to a year whose text the reader
// refuses: the value would be written into a stored record and the record
// would never read again.
TEST(Rfc3339Text, EveryInstantThatReadsIsWrittenInAFormThatReadsBack) {
  const char* edges[] = {
      "+99999999999-12-31T23:59:59Z",      "+99999999999-12-31T23:59:59+23:59",
      "-99999999999-01-01T00:00:00Z",      "-99999999999-01-01T00:00:00-23:59",
      "+99999999999-12-31T23:59:60.5+01:00",
  };
  for (const char* text : edges) {
    auto instant = parse_rfc3339(text);
    ASSERT_TRUE(instant) << text;
    EXPECT_EQ(parse_rfc3339(format_rfc3339(*instant)), instant) << text;
  }
  const char* past_the_range[] = {
      "+99999999999-12-31T23:59:59-00:01",
      "+99999999999-12-31T23:59:60-23:59",
      "-99999999999-01-01T00:00:00+00:01",
  };
  for (const char* text : past_the_range) EXPECT_FALSE(parse_rfc3339(text)) << text;
}

// The subtraction is exact to the nanosecond, borrows across seconds, and
// stops at the bounds of its result instead of wrapping round.
TEST(DateTimeDifference, ExactAndSaturated) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* what;
    DateTime later;
    DateTime earlier;
    nanoseconds expected;
  };
  const Case cases[] = {
      {"same instant", {5, 7}, {5, 7}, nanoseconds(0)},
      {"within a second", {10, 500}, {10, 200}, nanoseconds(300)},
      {"borrows a second", {11, 100}, {10, 900'000'000}, nanoseconds(100'000'100)},
      {"before is negative", {10, 0}, {11, 1}, nanoseconds(-1'000'000'001)},
      {"before the epoch", {-1, 999'999'999}, {-2, 0}, nanoseconds(1'999'999'999)},
      {"a leap second carries", {59, 1'500'000'000}, {59, 0}, nanoseconds(1'500'000'000)},
      {"the largest result", {9'223'372'036, 854'775'807}, {0, 0}, nanoseconds::max()},
      {"one past the largest", {9'223'372'036, 854'775'808}, {0, 0}, nanoseconds::max()},
      {"one above the smallest", {0, 0}, {9'223'372'036, 854'775'807}, nanoseconds::min() + nanoseconds(1)},
      {"the smallest result", {0, 0}, {9'223'372'036, 854'775'808}, nanoseconds::min()},
      {"one past the smallest", {0, 0}, {9'223'372'036, 854'775'809}, nanoseconds::min()},
      {"seconds that overflow", {kMax, 0}, {kMin, 0}, nanoseconds::max()},
      {"seconds that overflow downwards", {kMin, 0}, {kMax, 0}, nanoseconds::min()},
      {"far apart but in range", {kMax, 0}, {kMax - 2, 999'999'999}, nanoseconds(1'000'000'001)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.later - c.earlier, c.expected) << c.what;
}

}  // namespace
}  // namespace quorvel
