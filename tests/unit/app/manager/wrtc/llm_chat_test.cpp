#include "app/manager/wrtc/llm_chat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/linux/runtime.hpp"
#include "unit/support/fake_model_server.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::chunk;
using testing_support::chunked_head;
using testing_support::FakeConnection;
using testing_support::FakeModelServer;
using testing_support::kLastChunk;
using testing_support::RecordedRequest;
using testing_support::reply_line;
using testing_support::stream_head;

// Every call as text, in order.
class RecordingListener final : public LlmReplyListener {
 public:
  void on_llm_reply_started(const LlmChat&, std::string_view reply) override {
    add("started(" + std::string(reply) + ")");
  }
  void on_llm_reply_piece(const LlmChat&, std::string_view reply, std::string piece) override {
    add("piece(" + std::string(reply) + "," + piece + ")");
  }
  void on_llm_reply_finished(const LlmChat&, std::string_view reply) override {
    add("finished(" + std::string(reply) + ")");
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

LlmServerOptions options_for(std::uint16_t port) {
  LlmServerOptions options;
  options.port = port;
  options.connect_limit = 5s;
  options.silence_limit = 5s;
  return options;
}

struct ChatOutcome {
  std::optional<ChatMessage> reply;
  std::vector<ChatMessage> history;
  std::vector<std::string> calls;
};

ChatOutcome chat_once(LlmServerClient& client, std::string text) {
  Runtime runtime(2);
  RecordingListener listener;
  LlmChat chat{{}, listener};
  ChatOutcome outcome;
  outcome.reply = runtime.block_on(chat_with_local_llm(chat, std::move(text), client));
  outcome.history = chat.history;
  outcome.calls = listener.calls();
  return outcome;
}

ChatOutcome chat_with_server(FakeModelServer::Handler handler, std::string text = "hi") {
  FakeModelServer server(std::move(handler));
  LlmServerClient client(options_for(server.port()));
  return chat_once(client, std::move(text));
}

std::uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// ---- the request -----------------------------------------------------------------

TEST(LlmChatRequest, BodyIsCompactOrderedAndEscaped) {
  const std::vector<ChatMessage> history{{"say \"hi\" \\ then\nstop", ChatRole::User}, {"ok", ChatRole::Assistant}};
  EXPECT_EQ(llm_chat_request_body(history),
            R"({"model":"qwen3:0.6b","messages":[)"
            R"({"role":"user","content":"say \"hi\" \\ then\nstop","images":null,"tool_calls":null},)"
            R"({"role":"assistant","content":"ok","images":null,"tool_calls":null}],)"
            R"("format":null,"options":null,"stream":true,"keep_alive":"30","tools":null})");
}

TEST(LlmChatRequest, RolesAreTheirTextsBothWays) {
  const std::vector<std::pair<ChatRole, std::string_view>> roles{{ChatRole::User, "user"},
                                                                 {ChatRole::System, "system"},
                                                                 {ChatRole::Assistant, "assistant"},
                                                                 {ChatRole::Tool, "tool"}};
  for (auto [role, text] : roles) {
    EXPECT_EQ(llm_role_text(role), text);
    EXPECT_EQ(llm_role_from_text(text), role);
  }
  EXPECT_EQ(llm_role_from_text("robot"), std::nullopt);
  EXPECT_EQ(llm_role_from_text("User"), std::nullopt);
}

TEST(LlmChat, PostsTheUserMessageAsJsonToTheChatPath) {
  std::vector<RecordedRequest> requests;
  {
    FakeModelServer server([](FakeConnection& connection, const RecordedRequest&) {
      connection.send(stream_head() + reply_line("fine", true));
    });
    LlmServerClient client(options_for(server.port()));
    auto outcome = chat_once(client, "line one\n\"two\" \\ three");
    requests = server.requests();
    ASSERT_EQ(outcome.history.size(), 2u);
  }
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].head.starts_with("POST /api/chat HTTP/1.1\r\n")) << requests[0].head;
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"model":"qwen3:0.6b","messages":[{"role":"user","content":"line one\n\"two\" \\ three",)"
            R"("images":null,"tool_calls":null}],"format":null,"options":null,"stream":true,"keep_alive":"30",)"
            R"("tools":null})");
}

// ---- reading the reply -------------------------------------------------------------

TEST(LlmChat, HandsEachNonEmptyPieceToTheListenerAndSkipsTheLastObject) {
  auto outcome = chat_with_server([](FakeConnection& connection, const RecordedRequest&) {
    connection.send(stream_head());
    for (const char* piece : {"Hel", "lo", ""}) {
      connection.send(reply_line(piece));
      connection.pause(20ms);
    }
    connection.send(reply_line("x", true));
  });
  EXPECT_EQ(outcome.calls, (std::vector<std::string>{"started(Hel)", "piece(Hello,lo)", "finished(Hello)"}));
  ASSERT_TRUE(outcome.reply);
  EXPECT_EQ(outcome.reply->content, "Hello");
  EXPECT_EQ(outcome.reply->role, ChatRole::Assistant);
  ASSERT_EQ(outcome.history.size(), 2u);
  EXPECT_EQ(outcome.history[0], (ChatMessage{"hi", ChatRole::User}));
  EXPECT_EQ(outcome.history[1], (ChatMessage{"Hello", ChatRole::Assistant}));
}

struct StreamCase {
  std::string name;
  std::vector<std::string> writes;
  std::vector<std::string> calls;
  ChatMessage reply;
};

TEST(LlmChat, ReadsTheStreamHoweverItIsCutAndStopsAtWhatDoesNotDecode) {
  const std::string hel = reply_line("Hel");
  const std::string lo = reply_line("lo");
  const std::vector<std::string> two_pieces{"started(Hel)", "piece(Hello,lo)", "finished(Hello)"};
  const ChatMessage hello{"Hello", ChatRole::Assistant};
  const std::vector<StreamCase> cases{
      {"an object split across two reads", {stream_head() + hel.substr(0, 30), hel.substr(30) + lo}, two_pieces, hello},
      {"several objects in one read", {stream_head() + hel + lo + reply_line("", true)}, two_pieces, hello},
      {"a last line without a line break", {stream_head() + hel + lo.substr(0, lo.size() - 1)}, two_pieces, hello},
      {"blank lines between objects", {stream_head() + "\n" + hel + "\r\n" + lo}, two_pieces, hello},
      {"a chunked body",
       {chunked_head() + chunk(hel) + chunk(lo.substr(0, 9)), chunk(lo.substr(9)) + std::string(kLastChunk)},
       two_pieces,
       hello},
      {"a first piece that is empty", {stream_head() + reply_line("") + hel + lo}, two_pieces, hello},
      {"a malformed object", {stream_head() + hel + lo + "{\"model\":\n" + reply_line("!")}, two_pieces, hello},
      {"an object without \"done\"",
       {stream_head() + hel + lo +
        R"({"model":"m","created_at":"2026-12-16T15:04:21Z","message":{"role":"assistant","content":"!"}})"
        "\n" +
        reply_line("?")},
       two_pieces,
       hello},
      {"a role the model server does not have",
       {stream_head() + hel + lo + reply_line("!", false, "robot")},
       two_pieces,
       hello},
      {"an error status with an error object",
       {stream_head(404, "Not Found") + R"({"error":"model 'qwen3:0.6b' not found"})"
                                        "\n"},
       {"finished()"},
       {"", ChatRole::System}},
      {"objects without a message keep the role",
       {stream_head() +
        R"({"model":"m","created_at":"2026-12-16T15:04:21Z","done":false})"
        "\n" +
        reply_line("", true)},
       {"finished()"},
       {"", ChatRole::System}},
      {"the role of the last message used",
       {stream_head() + hel + reply_line("", false, "tool")},
       {"started(Hel)", "finished(Hel)"},
       {"Hel", ChatRole::Tool}},
      {"a connection cut in the middle of an object",
       {chunked_head() + chunk(hel + lo + lo.substr(0, 20))},
       two_pieces,
       hello},
  };
  for (const StreamCase& test : cases) {
    SCOPED_TRACE(test.name);
    auto outcome = chat_with_server([&test](FakeConnection& connection, const RecordedRequest&) {
      for (const std::string& write : test.writes) {
        connection.send(write);
        connection.pause(30ms);
      }
    });
    EXPECT_EQ(outcome.calls, test.calls);
    ASSERT_TRUE(outcome.reply);
    EXPECT_EQ(*outcome.reply, test.reply);
  }
}

TEST(LlmChat, NoServerMeansNoReplyAndNoListenerCall) {
  LlmServerClient client(options_for(unused_port()));
  auto outcome = chat_once(client, "hi");
  EXPECT_FALSE(outcome.reply);
  EXPECT_TRUE(outcome.calls.empty());
  // The user's message was asked, and no reply came.
  EXPECT_EQ(outcome.history, (std::vector<ChatMessage>{{"hi", ChatRole::User}}));
}

TEST(LlmChat, ASilentServerEndsTheReplyWithWhatArrived) {
  FakeModelServer server([](FakeConnection& connection, const RecordedRequest& request) {
    if (request.body.find("\"content\":\"mute\"") != std::string::npos) {
      // Never answers at all.
      connection.wait_for_client_to_leave();
      return;
    }
    connection.send(stream_head() + reply_line("Hel"));
    connection.wait_for_client_to_leave();
  });
  LlmServerOptions options = options_for(server.port());
  options.silence_limit = 300ms;
  LlmServerClient client(options);

  auto started = std::chrono::steady_clock::now();
  auto outcome = chat_once(client, "talk");
  EXPECT_EQ(outcome.calls, (std::vector<std::string>{"started(Hel)", "finished(Hel)"}));
  ASSERT_TRUE(outcome.reply);
  EXPECT_EQ(*outcome.reply, (ChatMessage{"Hel", ChatRole::Assistant}));

  auto mute = chat_once(client, "mute");
  EXPECT_FALSE(mute.reply);
  EXPECT_TRUE(mute.calls.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

TEST(LlmChat, AtMostTwoChatsRunAtOnceAndEachGetsItsOwnReply) {
  FakeModelServer* server_ptr = nullptr;
  FakeModelServer server([&server_ptr](FakeConnection& connection, const RecordedRequest& request) {
    // Each answers with the text it was asked, once two chats have been
    // seen at once (or a long while has passed), and then lingers so that a
    // third could show up beside them if nothing held it back.
    auto at = request.body.find("\"content\":\"");
    std::string asked = request.body.substr(at + 11, request.body.find('"', at + 11) - at - 11);
    connection.send(stream_head() + reply_line(asked));
    for (int i = 0; i < 3000 && server_ptr->most_at_once() < 2; ++i) connection.pause(10ms);
    connection.pause(300ms);
  });
  server_ptr = &server;
  LlmServerClient client(options_for(server.port()));
  Runtime runtime(4);
  RecordingListener listeners[3];
  LlmChat chats[3]{{{}, listeners[0]}, {{}, listeners[1]}, {{}, listeners[2]}};
  const std::string asked[] = {"one", "two", "three"};
  // Each chat a task of its own on the runtime, as each peer request is.
  std::vector<std::future<std::optional<ChatMessage>>> replies;
  for (int i = 0; i < 3; ++i) {
    replies.push_back(boost::asio::co_spawn(runtime.executor(), chat_with_local_llm(chats[i], asked[i], client),
                                            boost::asio::use_future));
  }
  for (int i = 0; i < 3; ++i) {
    std::optional<ChatMessage> reply = replies[i].get();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->content, asked[i]);
    EXPECT_EQ(listeners[i].calls(),
              (std::vector<std::string>{"started(" + asked[i] + ")", "finished(" + asked[i] + ")"}));
  }
  EXPECT_EQ(server.connection_count(), 3u);
  EXPECT_EQ(server.most_at_once(), 2u);
}

// ---- reply objects ------------------------------------------------------------------

TEST(LlmReplyObject, DecodesOnlyObjectsWithTheRequiredKeysAndTypes) {
  auto decoded = decode_llm_reply_object(
      R"({"model":"m","created_at":"2026-12-16T15:04:21.5-07:00","message":{"role":"assistant","content":"a","images":null,"tool_calls":[]},"done":false,"eval_count":3})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->message, (ChatMessage{"a", ChatRole::Assistant}));
  EXPECT_FALSE(decoded->done);
  auto last = decode_llm_reply_object(R"({"model":"m","created_at":"2026-12-16T15:04:21Z","done":true})");
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->message);
  EXPECT_TRUE(last->done);

  const std::vector<std::string> refused{
      R"([1])",
      R"({"created_at":"2026-12-16T15:04:21Z","done":true})",
      R"({"model":1,"created_at":"2026-12-16T15:04:21Z","done":true})",
      R"({"model":"m","created_at":"yesterday","done":true})",
      R"({"model":"m","created_at":"2026-12-16T15:04:21Z","done":"true"})",
      R"({"model":"m","created_at":"2026-12-16T15:04:21Z","done":false,"message":"hi"})",
      R"({"model":"m","created_at":"2026-12-16T15:04:21Z","done":false,"message":{"role":"user"}})",
      R"({"model":"m","created_at":"2026-12-16T15:04:21Z","done":false,"message":{"content":"a"}})",
      R"({"model":"m","created_at":"2026-12-16T15:04:21Z","done":false,"message":{"role":"robot","content":"a"}})",
      R"({"model":"m","created_at":"2026-12-16T15:04:21Z","done":false,"message":{"role":"user","content":"a","images":"x"}})",
      R"({"model":"m","created_at":"2026-12-16T15:04:21Z","done":false})"
      "x",
  };
  for (const std::string& text : refused) EXPECT_FALSE(decode_llm_reply_object(text)) << text;
}

}  // namespace
}  // namespace quorvel
