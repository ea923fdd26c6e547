#include "app/manager/wrtc/llm_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/linux/runtime.hpp"
#include "unit/support/fake_model_server.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeConnection;
using testing_support::FakeModelServer;
using testing_support::RecordedRequest;
using testing_support::reply_line;
using testing_support::stream_head;

constexpr std::uint64_t kAsker = 0xA11CE;

struct Handed {
  std::uint64_t peer = 0;
  PeerMessage message;
};

ChatMessage notified(const Handed& handed) {
  const auto& notification = std::get<PeerMessage::Notification>(handed.message.value).notification;
  return std::get<PeerNotification::LLMRealTimeSendMessage>(notification.value).message;
}

const PeerResponse kFailure{
    PeerResponse::LLMSendMessage{ChatMessage{"[Error] LLM failed to make request!", ChatRole::System}}};

class LlmServiceTest : public ::testing::Test {
 protected:
  LlmServiceTest() {
    app_.set_peer_message_sender([this](std::uint64_t peer, const PeerMessage& message) {
      std::lock_guard lock(mutex_);
      handed_.push_back(Handed{peer, message});
      return false;
    });
  }

  PeerResponse serve(LlmServerClient& client, std::vector<ChatMessage> messages) {
    Runtime runtime(2);
    PeerRequest::LLMSendMessage request{std::move(messages)};
    PeerResponse answer = runtime.block_on(serve_llm_send_message(client, app_, kAsker, std::move(request)));
    std::lock_guard lock(mutex_);
    handed_before_answer_ = handed_.size();
    return answer;
  }

  static LlmServerOptions options_for(std::uint16_t port) {
    LlmServerOptions options;
    options.port = port;
    options.connect_limit = 5s;
    options.silence_limit = 5s;
    return options;
  }

  App app_{SqlCatalogue{}, "", std::nullopt};
  std::mutex mutex_;
  std::vector<Handed> handed_;
  std::size_t handed_before_answer_ = 0;
};

TEST_F(LlmServiceTest, EachPieceReachesTheAskerInOrderBeforeTheWholeReply) {
  FakeModelServer server([](FakeConnection& connection, const RecordedRequest&) {
    connection.send(stream_head());
    for (const char* piece : {"Hel", "lo", "", "!"}) {
      connection.send(reply_line(piece));
      connection.pause(20ms);
    }
    connection.send(reply_line("x", true));
  });
  LlmServerClient client(options_for(server.port()));
  PeerResponse answer = serve(client, {{"greet me", ChatRole::User}});
  EXPECT_EQ(answer, (PeerResponse{PeerResponse::LLMSendMessage{ChatMessage{"Hello!", ChatRole::Assistant}}}));
  ASSERT_EQ(handed_before_answer_, 3u);
  const char* pieces[] = {"Hel", "lo", "!"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(handed_[i].peer, kAsker);
    EXPECT_EQ(notified(handed_[i]), (ChatMessage{pieces[i], ChatRole::System}));
  }
}

TEST_F(LlmServiceTest, SendsOnlyTheLastMessageTextAsTheUsers) {
  FakeModelServer server([](FakeConnection& connection, const RecordedRequest&) {
    connection.send(stream_head() + reply_line("", true));
  });
  LlmServerClient client(options_for(server.port()));
  PeerResponse alone = serve(client, {{"as assistant", ChatRole::Assistant}});
  PeerResponse third =
      serve(client, {{"first", ChatRole::User}, {"second", ChatRole::Assistant}, {"third", ChatRole::Tool}});
  // Nothing was used from the reply: empty, in the role "system".
  const PeerResponse empty{PeerResponse::LLMSendMessage{ChatMessage{"", ChatRole::System}}};
  EXPECT_EQ(alone, empty);
  EXPECT_EQ(third, empty);
  EXPECT_TRUE(handed_.empty());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, llm_chat_request_body({{"as assistant", ChatRole::User}}));
  EXPECT_EQ(requests[1].body, llm_chat_request_body({{"third", ChatRole::User}}));
}

TEST_F(LlmServiceTest, FailureAnswerWithoutNotifications) {
  FakeModelServer server([](FakeConnection& connection, const RecordedRequest&) {
    connection.send(stream_head() + reply_line("unwanted"));
  });
  {
    LlmServerClient client(options_for(server.port()));
    EXPECT_EQ(serve(client, {}), kFailure);
  }
  EXPECT_EQ(server.connection_count(), 0u);

  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  LlmServerClient nobody(options_for(port));
  EXPECT_EQ(serve(nobody, {{"anyone there?", ChatRole::User}}), kFailure);
  EXPECT_TRUE(handed_.empty());
}

}  // namespace
}  // namespace quorvel
