#include "app/manager/ws/server_message.hpp"

#include <gtest/gtest.h>

#include "platform/linux/runtime.hpp"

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

}  // namespace
}  // namespace quorvel
