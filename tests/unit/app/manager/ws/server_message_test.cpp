#include "app/manager/ws/server_message.hpp"

#include <gtest/gtest.h>

#include "app/manager/ws/peer_links.hpp"
#include "app/manager/ws/server_request.hpp"
#include "platform/linux/runtime.hpp"
#include "platform/linux/sync.hpp"
#include "platform/linux/timer.hpp"

namespace quorvel {
namespace {

class ServerMessageTest : public ::testing::Test {
 public:
  void SetUp() override {
    static std::atomic<int> counter{0};
    opened_ = open_private_catalogue("server_message_test_" + std::to_string(counter++));
    reset_app_for_testing();
    app_ = &set_app(std::make_unique<App>(opened_.catalogue, "fingerprint", Bytes{1, 2, 3}));
  }
  void TearDown() override { reset_app_for_testing(); }

  void handle(Bytes frame) { runtime_.block_on(handle_server_message(std::move(frame), state_)); }

  Runtime runtime_{1};
  WsClientState state_;
  OpenedCatalogue opened_;
  App* app_ = nullptr;
};

TEST_F(ServerMessageTest, PongFrameIsCountOneThenPong) { EXPECT_EQ(encode_pong_frame(), (Bytes{1, 1})); }

TEST_F(ServerMessageTest, PingWithoutAConnectionStampsBothTimes) {
  handle(Bytes{0x00, 0xFF, 0xFF});
  EXPECT_TRUE(state_.last_received().has_value());
  EXPECT_TRUE(state_.last_sent().has_value());
}

TEST_F(ServerMessageTest, FrameThatDoesNotDecodeIsReportedAfterTheArrivalIsStamped) {
  for (Bytes frame : {Bytes{}, Bytes{0x09}, Bytes{0x03, 0x00}}) {
    WsClientState fresh;
    ::testing::internal::CaptureStderr();
    runtime_.block_on(handle_server_message(frame, fresh));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to parse ws message\n");
    EXPECT_TRUE(fresh.last_received().has_value());
    EXPECT_FALSE(fresh.last_sent().has_value());
  }
}

TEST_F(ServerMessageTest, AccountInfoIsKeptAndANewTokenReplacesTheOneInMemory) {
  AccountInfo info;
  info.email = {"me", "example.com"};
  WsMessage account{ResponseEnvelope{4, ServerResponse{info}}};
  handle(encode_server_frame(account));
  EXPECT_EQ(app_->account_info(), info);

  WsMessage update{ResponseEnvelope{
      0, ServerResponse{ServerResponse::AccountTokenUpdate{TokenUpdate{TokenUpdate::NewToken{Bytes{9, 9}}}}}}};
  handle(encode_server_frame(update));
  EXPECT_EQ(app_->account_token(), (Bytes{9, 9}));

  WsMessage unchanged{
      ResponseEnvelope{0, ServerResponse{ServerResponse::AccountTokenUpdate{TokenUpdate{TokenUpdate::Unchanged{}}}}}};
  handle(encode_server_frame(unchanged));
  EXPECT_EQ(app_->account_token(), (Bytes{9, 9}));
  EXPECT_FALSE(app_->signed_out());
}

// `access --add-email` asks for the account info after its grant; the answer
// to the question of the connection's opening, still on its way, lacks the
// grant and must not pass for it.
TEST_F(ServerMessageTest, OnlyTheAnswerToTheLatestAccountInfoQuestionCounts) {
  AccountInfo before;
  before.email = {"me", "example.com"};
  AccountInfo after = before;
  after.access_grants.push_back(AccessGrant{7, EmailAddress{"friend", "example.org"}});
  ASSERT_FALSE(send_server_request(state_, ServerRequest{ServerRequest::GetAccountInfo{}}));  // no connection: id taken all the same
  const std::uint16_t opening = state_.account_info_question.load();
  ASSERT_FALSE(send_server_request(state_, ServerRequest{ServerRequest::GetAccountInfo{}}));
  const std::uint16_t latest = state_.account_info_question.load();
  ASSERT_NE(opening, latest);

  handle(encode_server_frame(WsMessage{ResponseEnvelope{opening, ServerResponse{before}}}));
  EXPECT_FALSE(app_->account_info()) << "the earlier answer passed for the latest";
  handle(encode_server_frame(WsMessage{ResponseEnvelope{latest, ServerResponse{after}}}));
  EXPECT_EQ(app_->account_info(), after);
  handle(encode_server_frame(WsMessage{ResponseEnvelope{0, ServerResponse{before}}}));
  EXPECT_EQ(app_->account_info(), before) << "what the server sends of its own accord counts";
}

// A program that has come back asks for the list only to know its account's
// devices: the devices listed offer to it, so its answer must start no offer,
// while a list that the server sends of its own accord (id 0) does.
TEST_F(ServerMessageTest, TheAnswerToTheDeviceListQuestionOffersToNobody) {
  // Signed out, so that the pairing refresh after each list writes nothing.
  app_->mark_signed_out();
  std::vector<std::uint64_t> offered;
  set_peer_links(PeerLinks{
      .relayed_message = {},
      .connected_peer_ids = [] { return std::vector<std::uint64_t>{}; },
      .initiate_connection = [&offered](std::uint64_t device_id) -> boost::asio::awaitable<void> {
        offered.push_back(device_id);
        co_return;
      },
  });
  DeviceRecord record;
  record.device_id = 8;
  record.status = DeviceStatus::Available;
  const auto list = [&record](std::uint16_t request_id) {
    return encode_server_frame(WsMessage{ResponseEnvelope{request_id, ServerResponse{ServerResponse::Devices{{record}}}}});
  };
  WsClientState& global = ws_client_state();
  runtime_.block_on([&]() -> boost::asio::awaitable<void> {
    // A connection whose queue nobody reads: the question only has to be handed over.
    auto [sender, task] = make_ws_connection(WsSocket{});
    global.set_sender(sender);
    const std::uint16_t asked = static_cast<std::uint16_t>(global.request_counter.next() + 1);
    bool answered = false;
    // Named: the task outlives the statement that starts it.
    auto wait = [&]() -> boost::asio::awaitable<void> {
      co_await await_device_list_since(*app_, DateTime::now(), std::chrono::seconds(10));
      answered = true;
    };
    spawn_task(wait());
    co_await sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(answered);
    // An answer to another request is no answer to the question.
    Bytes other = list(static_cast<std::uint16_t>(asked + 1));
    co_await handle_server_message(std::move(other), state_);
    EXPECT_EQ(offered, (std::vector<std::uint64_t>{8}));
    offered.clear();
    Bytes answer = list(asked);
    co_await handle_server_message(std::move(answer), state_);
    for (int i = 0; i < 500 && !answered; ++i) co_await sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(answered);
    EXPECT_TRUE(app_->is_account_device(8));
    EXPECT_EQ(offered, std::vector<std::uint64_t>{});
    Bytes pushed = list(0);
    co_await handle_server_message(std::move(pushed), state_);
    EXPECT_EQ(offered, (std::vector<std::uint64_t>{8}));
    global.set_sender(std::nullopt);
  }());
  set_peer_links(PeerLinks{});
}

}  // namespace
}  // namespace quorvel
