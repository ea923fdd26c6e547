#include "app/manager/ws/heartbeat_task.hpp"

#include <gtest/gtest.h>

#include "platform/linux/runtime.hpp"
#include "unit/support/network_servers.hpp"

namespace quorvel {
namespace {

TEST(Heartbeat, FramesAreTheStatusUnderIdZeroThenAPing) {
  EXPECT_EQ(encode_heartbeat_status_frame(), (Bytes{1, 2, 0, 0, 10, 2}));
  EXPECT_EQ(encode_ping_frame(), (Bytes{1, 0}));
}

// A real connection to the local echo server: what the heartbeat pushes on
// it comes back, in order.
class HeartbeatOnAConnection : public ::testing::Test {
 protected:
  testing::TestServers& servers = testing::TestServers::get();
  // Declared before the runtime, so that no task of it can still report
  // into the log once the log is gone.
  testing::TaskLog log;
  Runtime runtime{2};

  WsSender connect() {
    return runtime.block_on([&]() -> asio::awaitable<WsSender> {
      auto socket = co_await connect_ws(servers.url("wss", "wss", "/echo"), "quorvel-test");
      if (!socket) {
        ADD_FAILURE() << socket.error().message;
        co_return WsSender{};
      }
      auto [sender, task] = make_ws_connection(*socket);
      run_ws_connection(std::move(task), log.events());
      co_return sender;
    }());
  }

  static std::string echoed(const Bytes& frame) { return "binary " + std::string(frame.begin(), frame.end()); }
};

TEST_F(HeartbeatOnAConnection, SendsBothFramesOnTheOpenConnectionAndNothingWithoutOne) {
  WsSender sender = connect();
  WsClientState state;
  state.set_sender(sender);
  send_heartbeat(state);
  ASSERT_TRUE(log.wait_for(3));
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"open", echoed(encode_heartbeat_status_frame()),
                                                     echoed(encode_ping_frame())}));

  // The state no longer holds the connection, which is still open: the
  // heartbeat stamps the time and pushes nothing on it.
  ASSERT_TRUE(state.clear_sender_of(sender.connection_id()));
  state.set_last_sent(std::nullopt);
  send_heartbeat(state);
  EXPECT_TRUE(state.last_sent().has_value());
  const Bytes marker = {'a', 'f', 't', 'e', 'r'};
  ws_send_bytes(sender.outgoing, marker);
  ASSERT_TRUE(log.wait_for(4));
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"open", echoed(encode_heartbeat_status_frame()),
                                                     echoed(encode_ping_frame()), echoed(marker)}));
}

}  // namespace
}  // namespace quorvel
