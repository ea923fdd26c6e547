#include "app/manager/ws/ws_client_state.hpp"

#include <gtest/gtest.h>

#include "platform/linux/runtime.hpp"

namespace quorvel {
namespace {

// Senders of connections that are never started: enough to tell connections
// apart. Their queues live on `runtime`, which must outlive them.
std::pair<WsSender, WsSender> two_senders(Runtime& runtime) {
  return runtime.block_on([]() -> asio::awaitable<std::pair<WsSender, WsSender>> {
    auto first = make_ws_connection(WsSocket{});
    auto second = make_ws_connection(WsSocket{});
    co_return std::pair{first.first, second.first};
  }());
}

TEST(WsClientState, AnEndedConnectionClearsOnlyItsOwnSender) {
  Runtime runtime{1};
  auto [older, newer] = two_senders(runtime);
  WsClientState state;
  state.set_sender(newer);
  EXPECT_FALSE(state.clear_sender_of(older.connection_id()));
  EXPECT_EQ(state.sender(), newer);
  EXPECT_TRUE(state.clear_sender_of(newer.connection_id()));
  EXPECT_FALSE(state.has_sender());
  EXPECT_FALSE(state.clear_sender_of(newer.connection_id()));
}

}  // namespace
}  // namespace quorvel
