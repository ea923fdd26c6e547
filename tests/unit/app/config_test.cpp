#include "app/config.hpp"

#include <gtest/gtest.h>

#include "platform/shared/fatal.hpp"

namespace quorvel {
namespace {

TEST(Config, ServerAddress) {
  EXPECT_EQ(parse_server_address("api.quorvel.org"), (ServerAddress{"api.quorvel.org", 443}));
  EXPECT_EQ(parse_server_address("localhost:8443"), (ServerAddress{"localhost", 8443}));
  for (const char* bad : {"localhost:", "localhost:0", "localhost:65536", "localhost:84x"}) {
    EXPECT_THROW(parse_server_address(bad), FatalError) << bad;
  }
  EXPECT_EQ(server_address(), parse_server_address(server_host()));
}

TEST(Config, StunServerList) {
  EXPECT_EQ(split_stun_servers(""), std::vector<std::string>{});
  EXPECT_EQ(split_stun_servers("stun:a.example:3478;;stun:b.example:19302;"),
            (std::vector<std::string>{"stun:a.example:3478", "stun:b.example:19302"}));
}

}  // namespace
}  // namespace quorvel
