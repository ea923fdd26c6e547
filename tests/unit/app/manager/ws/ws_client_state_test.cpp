#include "app/manager/ws/ws_client_state.hpp"

#include <gtest/gtest.h>

#include "app/manager/ws/connection.hpp"
#include "app/manager/ws/heartbeat_task.hpp"
#include "app/manager/ws/server_message.hpp"
#include "app/manager/ws/server_request.hpp"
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

TEST(SendServerRequest, WithoutAConnectionFailsButUsesTheIdAndStampsTheTime) {
  WsClientState state;
  DateTime before = DateTime::now();
  EXPECT_FALSE(send_server_request(state, ServerRequest{ServerRequest::GetAccountInfo{}}));
  ASSERT_TRUE(state.last_sent().has_value());
  EXPECT_GE(*state.last_sent(), before);
  EXPECT_EQ(state.request_counter.next(), 2);
}

TEST(SendServerRequest, FramesHoldOneRequestWithTheGivenId) {
  // count 1, Request (2), id, no extra ids, then the request's own bytes
  EXPECT_EQ(encode_request_frame(1, ServerRequest{ServerRequest::GetAccountInfo{}}), (Bytes{1, 2, 1, 0, 0}));
  EXPECT_EQ(encode_request_frame(300, ServerRequest{ServerRequest::GetAccountInfo{}}),
            (Bytes{1, 2, 0xAC, 0x02, 0, 0}));
}

TEST(Heartbeat, FramesAreTheStatusUnderIdZeroThenAPing) {
  EXPECT_EQ(encode_heartbeat_status_frame(), (Bytes{1, 2, 0, 0, 10, 2}));
  EXPECT_EQ(encode_ping_frame(), (Bytes{1, 0}));
  EXPECT_EQ(encode_pong_frame(), (Bytes{1, 1}));
}

TEST(Heartbeat, WithoutAConnectionStampsTheTimeAndSendsNothing) {
  WsClientState state;
  send_heartbeat(state);
  EXPECT_TRUE(state.last_sent().has_value());
}

TEST(Reconnect, PauseDoublesUpToAMinute) {
  std::vector<long> pauses;
  for (auto pause = kReconnectFirstPause; pauses.size() < 9; pause = next_reconnect_pause(pause)) {
    pauses.push_back(pause.count());
  }
  EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

}  // namespace
}  // namespace quorvel
