#include "platform/shared/fatal.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Fatal, CarriesTextLocationAndStack) {
  const int line = __LINE__ + 2;
  try {
    fatal("[sql] Already initialized!");
    FAIL() << "fatal returned";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message(), "[sql] Already initialized!");
    EXPECT_EQ(error.where().line(), static_cast<std::uint_least32_t>(line));
    EXPECT_TRUE(std::string_view(error.where().file_name()).ends_with("fatal_test.cpp"));
    EXPECT_FALSE(error.frames().empty());
  }
}

}  // namespace
}  // namespace quorvel
