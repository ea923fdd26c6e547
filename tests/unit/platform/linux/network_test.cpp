#include "platform/linux/network.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "unit/support/network_servers.hpp"
#include "unit/support/bytes.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using ::testing::HasSubstr;

using testing::TaskLog;
using testing::TestServers;

template <class T>
T run(asio::awaitable<T> work) {
  Runtime runtime(2);
  return runtime.block_on(std::move(work));
}

using testing::text_of;

// ---- URLs ---------------------------------------------------------------------

TEST(ParseUrl, ReadsSchemeHostPortAndTarget) {
  struct Case {
    std::string_view url;
    NetworkUrl expected;
    std::string_view host_header;
  };
  const Case cases[] = {
      {"https://api.example.org/auth", {UrlScheme::Https, "api.example.org", 443, "/auth"}, "api.example.org"},
      {"WSS://localhost:8443/websocket", {UrlScheme::Wss, "localhost", 8443, "/websocket"}, "localhost:8443"},
      {"http://h", {UrlScheme::Http, "h", 80, "/"}, "h"},
      {"https://h:443?q=1#frag", {UrlScheme::Https, "h", 443, "/?q=1"}, "h"},
      {"ws://[::1]:9000/a/b?c", {UrlScheme::Ws, "::1", 9000, "/a/b?c"}, "[::1]:9000"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_url(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << c.url;
    EXPECT_EQ(parsed->host_header(), c.host_header) << c.url;
  }
}

TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteUrl) {
  for (std::string_view url :
       {"", "localhost/auth", "ftp://h/", "https://", "https:///auth", "https://user@h/", "https://h:0/",
        "https://h:65536/", "https://h:/", "https://h:12x/", "https://h /", "https://h/a b", "https://h/\n",
        "https://[::1/", "https://[nonsense]/", "https://h\xC3\xA9/"}) {
    EXPECT_FALSE(parse_url(url)) << url;
  }
}

TEST(HttpHeaders, RangeValueAndValidity) {
  EXPECT_EQ(http_range_value({0, 100}), "bytes=0-99");
  EXPECT_EQ(http_range_value({5, 6}), "bytes=5-5");
  EXPECT_EQ(http_range_value({0, std::numeric_limits<std::int32_t>::min()}), "bytes=0--2147483649");
  EXPECT_TRUE(is_http_token("POST"));
  EXPECT_TRUE(is_http_token("x-custom_header.1"));
  EXPECT_FALSE(is_http_token(""));
  EXPECT_FALSE(is_http_token("two words"));
  EXPECT_FALSE(is_http_token("colon:"));
  EXPECT_TRUE(is_http_header_value("a value\twith tab, and \xC3\xA9"));
  EXPECT_TRUE(is_http_header_value(""));
  EXPECT_FALSE(is_http_header_value("line\nfeed"));
  EXPECT_FALSE(is_http_header_value("carriage\rreturn"));
  EXPECT_FALSE(is_http_header_value("nul\0byte"sv));
  EXPECT_FALSE(is_http_header_value("delete\x7f"));
}

// ---- HTTP -----------------------------------------------------------------------

class Http : public ::testing::Test {
 protected:
  TestServers& servers = TestServers::get();

  std::expected<HttpReply, NetworkError> request(HttpRequest request,
                                                 std::chrono::steady_clock::duration limit = kNetworkTimeLimit) {
    return run(http_request(std::move(request), limit));
  }
  nlohmann::json echo_of(HttpRequest r) {
    auto reply = request(std::move(r));
    if (!reply) return {{"failed", reply.error().message}};
    return nlohmann::json::parse(text_of(reply->body));
  }
  int requests_seen() {
    auto reply = request({servers.url("https", "https", "/count"), "GET", {}, {}, {}});
    return reply ? std::stoi(text_of(reply->body)) : -1;
  }
};

TEST_F(Http, ReturnsEveryStatusWithItsWholeBody) {
  struct Case {
    std::string target;
    std::uint16_t status;
    std::string body;
  };
  for (const Case& c : {Case{"/missing", 404, "no such thing"}, Case{"/empty", 200, ""},
                        Case{"/chunked", 200, "hello, world"}}) {
    auto reply = request({servers.url("https", "https", c.target), "GET", {}, {}, {}});
    ASSERT_TRUE(reply) << c.target << ": " << reply.error().message;
    EXPECT_EQ(reply->status, c.status) << c.target;
    EXPECT_EQ(text_of(reply->body), c.body) << c.target;
  }
}

TEST_F(Http, SendsOnlyWhatItIsGiven) {
  auto bare = echo_of({servers.url("https", "https", "/echo"), "GET", {}, {}, {}});
  EXPECT_EQ(bare["method"], "GET");
  EXPECT_EQ(bare["headers"], nlohmann::json::parse(fmt::format(R"([["host","localhost:{}"]])", servers.port("https"))));

  Bytes body{'a', 0, 0xff, '\n'};
  auto full = echo_of({servers.url("https", "https", "/echo"), "POST", body,
                       std::vector<std::pair<std::string, std::string>>{{"x-one", "1"}, {"X-Two", "two\tvalues"}},
                       HttpRange{5, 6}});
  EXPECT_EQ(full["method"], "POST");
  EXPECT_EQ(full["target"], "/echo");
  EXPECT_EQ(full["body"], "6100ff0a");
  EXPECT_EQ(full["headers"], nlohmann::json::parse(fmt::format(
                                 R"([["host","localhost:{}"],["range","bytes=5-5"],["x-one","1"],)"
                                 R"(["x-two","two\tvalues"],["content-length","4"]])",
                                 servers.port("https"))));
}

TEST_F(Http, PlainHttpToo) {
  auto reply = request({servers.url("http", "http", "/missing"), "GET", {}, {}, {}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 404);
}

TEST_F(Http, RefusesAnInvalidRequestBeforeSendingAnything) {
  const std::string echo = servers.url("https", "https", "/echo");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const HttpRequest invalid[] = {
      {echo, "PO ST", {}, {}, {}},
      {echo, "", {}, {}, {}},
      {echo, "GET", {}, Headers{{"x-bad", "line\nfeed"}}, {}},
      {echo, "GET", {}, Headers{{"bad name", "v"}}, {}},
      {"localhost/echo", "GET", {}, {}, {}},
      {servers.url("wss", "https", "/echo"), "GET", {}, {}, {}},
  };
  int before = requests_seen();
  for (const HttpRequest& r : invalid) {
    EXPECT_FALSE(request(r)) << r.url << " " << r.method;
  }
  EXPECT_EQ(requests_seen(), before);
}

TEST_F(Http, VerifiesTheServerCertificate) {
  for (const char* server : {"untrusted", "wrong_host"}) {
    auto reply = request({servers.url("https", server, "/echo"), "GET", {}, {}, {}});
    ASSERT_FALSE(reply) << server;
    EXPECT_THAT(reply.error().message, HasSubstr("TLS handshake")) << server;
  }
}

// The connections share one TLS context; a trust store named anew must be
// the one the next connection checks against, and the old one again after.
TEST_F(Http, TrustsTheStoreThatTheEnvironmentNamesNow) {
  const std::string trusted = std::getenv("SSL_CERT_FILE");
  const std::string url = servers.url("https", "https", "/missing");
  ASSERT_TRUE(request({url, "GET", {}, {}, {}}));
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  auto untrusted = request({url, "GET", {}, {}, {}});
  ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().message, HasSubstr("TLS handshake"));
  auto again = request({url, "GET", {}, {}, {}});
  EXPECT_TRUE(again) << again.error().message;
}

TEST_F(Http, GivesUpOnASilentServer) {
  auto reply = request({servers.url("https", "silent", "/echo"), "GET", {}, {}, {}}, 300ms);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message, HasSubstr("time limit"));
}

// ---- WebSocket socket ---------------------------------------------------------------

constexpr std::string_view kOffered = "base64.bearer.authorization.%2B%2F8%3D";
const std::string kAnyProtocol = "p";

class WsSocketTest : public ::testing::Test {
 protected:
  TestServers& servers = TestServers::get();
  std::string wss(const std::string& target, const std::string& server = "wss") {
    return servers.url("wss", server, target);
  }
};

asio::awaitable<std::expected<WsIncoming, NetworkError>> ask(WsSocket& socket, std::string_view message) {
  auto sent = co_await socket.send(Bytes(message.begin(), message.end()));
  if (!sent) co_return std::unexpected(sent.error());
  co_return co_await socket.receive();
}

TEST_F(WsSocketTest, OffersTheSubprotocolAndCarriesBinaryMessages) {
  run([&]() -> asio::awaitable<void> {
    auto socket = co_await connect_ws(wss("/echo"), std::string(kOffered));
    if (!socket) {
      ADD_FAILURE() << socket.error().message;
      co_return;
    }
    EXPECT_EQ(socket->subprotocol(), std::optional<std::string>(kOffered));
    auto offered = co_await ask(*socket, "protocol?");
    EXPECT_TRUE(offered && text_of(offered->payload) == kOffered);

    Bytes payload{0, 1, 0xff, 0x80, 'z', 0};
    auto sent = co_await socket->send(payload);
    EXPECT_TRUE(sent);
    auto echoed = co_await socket->receive();
    EXPECT_TRUE(echoed && echoed->kind == WsMessageKind::Binary && echoed->payload == payload);

    auto text = co_await ask(*socket, "text-please");
    EXPECT_TRUE(text && text->kind == WsMessageKind::Text && text_of(text->payload) == "hello text");
    auto after = co_await socket->receive();
    EXPECT_TRUE(after && after->kind == WsMessageKind::Binary && text_of(after->payload) == "after-text");

    auto closed = co_await ask(*socket, "close-me");
    EXPECT_TRUE(closed && closed->kind == WsMessageKind::Close);
  }());
}

TEST_F(WsSocketTest, RefusedConnections) {
  struct Case {
    std::string url;
    std::string_view reason;
  };
  const Case cases[] = {
      {wss("/reject"), "401"},
      {wss("/wrong-protocol"), "subprotocol"},
      {wss("/echo", "untrusted"), "TLS handshake"},
      {wss("/echo", "wrong_host"), "TLS handshake"},
      {wss("/echo", "silent"), "time limit"},
      {servers.url("ws", "wss", "/echo"), "wss"},
  };
  for (const Case& c : cases) {
    WsOptions options;
    options.time_limit = 500ms;
    auto socket = run(connect_ws(c.url, std::string(kOffered), options));
    ASSERT_FALSE(socket) << c.url;
    EXPECT_THAT(socket.error().message, HasSubstr(c.reason)) << c.url;
  }
}

TEST_F(WsSocketTest, KeepsToTheMessageSizeLimits) {
  run([&]() -> asio::awaitable<void> {
    WsOptions options;
    options.max_frame_payload = 1000;
    auto socket = co_await connect_ws(wss("/echo"), kAnyProtocol, options);
    if (!socket) {
      ADD_FAILURE() << socket.error().message;
      co_return;
    }
    auto sent = co_await socket->send(Bytes(2500, 7));
    EXPECT_TRUE(sent);
    auto echoed = co_await socket->receive();
    EXPECT_TRUE(echoed && echoed->payload == Bytes(2500, 7));
    auto frames = co_await ask(*socket, "frames?");
    EXPECT_TRUE(frames && text_of(frames->payload) == "[1000, 1000, 500]");
  }());
  run([&]() -> asio::awaitable<void> {
    WsOptions options;
    options.max_message_payload = 1000;
    auto socket = co_await connect_ws(wss("/echo"), kAnyProtocol, options);
    if (!socket) {
      ADD_FAILURE() << socket.error().message;
      co_return;
    }
    auto at_limit = co_await ask(*socket, "big:1000");
    EXPECT_TRUE(at_limit && at_limit->payload.size() == 1000);
    auto over = co_await ask(*socket, "big:1001");
    EXPECT_FALSE(over);
  }());
}

// The close code that the server saw on the /echo connection named `id`.
std::string close_code_seen(TestServers& servers, const std::string& id) {
  return run([&]() -> asio::awaitable<std::string> {
    auto reporter = co_await connect_ws(servers.url("wss", "wss", "/close-code?id=" + id), kAnyProtocol);
    if (!reporter) co_return "no connection: " + reporter.error().message;
    auto code = co_await reporter->receive();
    co_return code ? text_of(code->payload) : "no answer: " + code.error().message;
  }());
}

TEST_F(WsSocketTest, CloseSendsANormalClosure) {
  run([&]() -> asio::awaitable<void> {
    auto socket = co_await connect_ws(wss("/echo?id=socket-close"), kAnyProtocol);
    if (!socket) {
      ADD_FAILURE() << socket.error().message;
      co_return;
    }
    co_await socket->close();
    Bytes one_byte(1, 0);
    auto after_close = co_await socket->send(one_byte);
    EXPECT_FALSE(after_close);
  }());
  EXPECT_EQ(close_code_seen(servers, "socket-close"), "1000");
}

TEST_F(WsSocketTest, CloseGivesUpOnAServerThatNeverAnswers) {
  run([&]() -> asio::awaitable<void> {
    WsOptions options;
    options.time_limit = 300ms;
    auto socket = co_await connect_ws(wss("/ignore-close"), kAnyProtocol, options);
    if (!socket) {
      ADD_FAILURE() << socket.error().message;
      co_return;
    }
    // Without a bound this would wait for ever.
    co_await socket->close();
    auto received = co_await socket->receive();
    EXPECT_FALSE(received);
  }());
}

// ---- the connection task --------------------------------------------------------------

// What a connection task reported, in order, with a bounded wait for more.
class WsConnectionTest : public ::testing::Test {
 protected:
  TestServers& servers = TestServers::get();
  // Declared before the runtime, so that no task of it can still report
  // into the log once the log is gone.
  TaskLog log;
  Runtime runtime{2};

  WsSender start(const std::string& target) {
    return runtime.block_on([&]() -> asio::awaitable<WsSender> {
      auto socket = co_await connect_ws(servers.url("wss", "wss", target), kAnyProtocol);
      if (!socket) {
        ADD_FAILURE() << socket.error().message;
        co_return WsSender{};
      }
      auto [sender, task] = make_ws_connection(*socket);
      run_ws_connection(std::move(task), log.events());
      co_return sender;
    }());
  }
};

void send_text(const WsSender& sender, std::string_view text) { ws_send_bytes(sender.outgoing, as_bytes(text)); }

TEST(WsSender, EachConnectionHasItsOwnId) {
  run([]() -> asio::awaitable<void> {
    auto first = make_ws_connection(WsSocket{});
    auto second = make_ws_connection(WsSocket{});
    EXPECT_NE(first.first, second.first);
    EXPECT_NE(first.first.connection_id(), second.first.connection_id());
    co_return;
  }());
}

TEST_F(WsConnectionTest, PassesBinaryMessagesOnInOrderAndIgnoresText) {
  WsSender sender = start("/echo");
  std::vector<std::string> expected{"open"};
  for (int i = 0; i < 50; ++i) {
    send_text(sender, fmt::format("message {}", i));
    expected.push_back(fmt::format("binary message {}", i));
  }
  send_text(sender, "text-please");
  expected.push_back("binary after-text");
  ASSERT_TRUE(log.wait_for(expected.size()));
  EXPECT_EQ(log.entries(), expected);
}

TEST_F(WsConnectionTest, CloseRequestEndsWithANormalClosure) {
  WsSender sender = start("/echo?id=task-close");
  sender.control.request_close();
  ASSERT_TRUE(log.wait_for_end());
  // Both are refused quietly once the task has ended.
  send_text(sender, "too late");
  sender.control.request_close();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"open", "end"}));
  EXPECT_EQ(close_code_seen(servers, "task-close"), "1000");
}

TEST_F(WsConnectionTest, ClosesWhenTheLastSenderIsGone) {
  WsSender sender = start("/echo?id=task-drop");
  WsSender copy = sender;
  EXPECT_EQ(copy, sender);
  EXPECT_NE(copy, WsSender{});
  EXPECT_EQ(copy.connection_id(), sender.connection_id());
  EXPECT_NE(sender.connection_id(), WsSender{}.connection_id());
  sender = WsSender{};
  // The copy keeps the connection open.
  send_text(copy, "still open");
  ASSERT_TRUE(log.wait_for(2));
  copy = WsSender{};
  ASSERT_TRUE(log.wait_for_end());
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"open", "binary still open", "end"}));
  EXPECT_EQ(close_code_seen(servers, "task-drop"), "1000");
}

TEST_F(WsConnectionTest, EndsWhenTheServerCloses) {
  WsSender sender = start("/echo");
  send_text(sender, "close-me");
  ASSERT_TRUE(log.wait_for_end());
  send_text(sender, "too late");
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"open", "end"}));
}

TEST_F(WsConnectionTest, EndsWithoutAFailureWhenClosed) {
  WsSender sender = start("/echo");
  send_text(sender, "close-me");
  ASSERT_TRUE(log.wait_for_end());
  EXPECT_EQ(log.end_failure(), std::nullopt);
}

TEST_F(WsConnectionTest, EndCarriesTheFailedReadThatEndedIt) {
  WsSender sender = start("/echo");
  send_text(sender, "drop-me");
  ASSERT_TRUE(log.wait_for_end());
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"open", "end"}));
  ASSERT_NE(log.end_failure(), std::nullopt);
  EXPECT_THAT(*log.end_failure(), ::testing::StartsWith("receiving failed: "));
}

}  // namespace
}  // namespace quorvel
