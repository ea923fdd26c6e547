#include "main/commands.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

AccountInfo account_with(std::vector<AccessGrant> grants) {
  AccountInfo info;
  info.email = {"me", "example.com"};
  info.access_grants = std::move(grants);
  return info;
}

TEST(FindAccessGrant, FirstExactMatchOfAnAddress) {
  AccountInfo info = account_with({{7, std::nullopt},
                                   {8, EmailAddress{"Friend", "example.com"}},
                                   {9, EmailAddress{"friend", "example.com"}},
                                   {10, EmailAddress{"friend", "example.com"}}});
  struct Case {
    EmailAddress email;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {{"friend", "example.com"}, 9},
      {{"Friend", "example.com"}, 8},
      {{"friend", "Example.com"}, std::nullopt},
      {{"other", "example.com"}, std::nullopt},
      {{"", ""}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_access_grant(info, c.email), c.expected) << to_string(c.email);
  EXPECT_EQ(find_access_grant(std::nullopt, EmailAddress{"friend", "example.com"}), std::nullopt);
}

TEST(RenderAccountInfo, AccountLineHeaderAndEachGrant) {
  EXPECT_EQ(render_account_info(account_with({})),
            "Account: 'me@example.com'\nGranted External Accounts with Access to this server:\n");
  EXPECT_EQ(render_account_info(account_with({{1, EmailAddress{"a", "b.c"}}, {2, std::nullopt}})),
            "Account: 'me@example.com'\nGranted External Accounts with Access to this server:\n"
            "* Email: a@b.c\n* Email: <no-email>\n");
}

}  // namespace
}  // namespace quorvel
