#include "encoding/date_time.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvel
