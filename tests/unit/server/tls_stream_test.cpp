// The server's TLS stream against Asio's own SSL stream as the client.

#include "server/tls_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "server/certs.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Client = asio::ssl::stream<tcp::socket>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

// Reads `receive` full while it writes all of `send`, each counted in
// `finished` once done.
template <class Stream>
asio::awaitable<void> send_and_receive(asio::io_context& io, Stream& stream, const std::vector<std::uint8_t>& send,
                                       std::vector<std::uint8_t>& receive, int& finished) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [error, read] = co_await asio::async_read(stream, asio::buffer(receive), tuple_awaitable);
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(read, receive.size());
        ++finished;
      },
      asio::detached);
  auto [error, written] = co_await asio::async_write(stream, asio::buffer(send), tuple_awaitable);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(written, send.size());
  ++finished;
}

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = ensure_local_certificate(dir_.path().string(), "localhost");
    ASSERT_TRUE(files) << files.error();
    auto context = load_tls_context(*files);
    ASSERT_TRUE(context) << context.error();
    server_context_ = *context;
    client_context_.load_verify_file(local_ca_path(dir_.path().string()));
    client_context_.set_verify_mode(asio::ssl::verify_peer);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
  }

  // A connected pair: the server's stream (not yet shaken hands) and a raw
  // client socket.
  std::pair<TlsStream, tcp::socket> connect() {
    tcp::socket client(io_);
    client.connect(acceptor_.local_endpoint());
    tcp::socket accepted = acceptor_.accept();
    return {TlsStream(boost::beast::tcp_stream(std::move(accepted)), *server_context_), std::move(client)};
  }

  Client tls_client(tcp::socket socket) {
    Client client(std::move(socket), client_context_);
    client.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    return client;
  }

  // Runs the loop until `done` holds, for at most a minute (a hang fails).
  template <class Predicate>
  void run_until(Predicate done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done()) << "timed out";
  }

  TempDir dir_;
  asio::io_context io_;
  std::shared_ptr<asio::ssl::context> server_context_;
  asio::ssl::context client_context_{asio::ssl::context::tls_client};
  tcp::acceptor acceptor_{io_};
};

// Both directions at once, each far larger than a record and than the
// stream's buffers; afterwards the idle stream holds no buffer of its own.
TEST_F(TlsStreamTest, CarriesLargeTransfersBothWaysAtOnceAndHoldsNothingWhenIdle) {
  auto [server, socket] = connect();
  Client client = tls_client(std::move(socket));
  const auto up = random_bytes(3 * 1024 * 1024 + 17, 1);
  const auto down = random_bytes(2 * 1024 * 1024 + 5, 2);
  std::vector<std::uint8_t> got_up(up.size());
  std::vector<std::uint8_t> got_down(down.size());
  int finished = 0;
  std::optional<error_code> handshake_error;

  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto [error] = co_await server.async_handshake(tuple_awaitable);
        handshake_error = error;
        if (!error) co_await send_and_receive(io_, server, down, got_up, finished);
      },
      asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto [error] = co_await client.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
        EXPECT_FALSE(error) << error.message();
        if (!error) co_await send_and_receive(io_, client, up, got_down, finished);
      },
      asio::detached);
  run_until([&] { return finished == 4 || (handshake_error && *handshake_error); });
  ASSERT_FALSE(*handshake_error) << handshake_error->message();
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);

  // The next read, waiting on a now quiet peer, gives back the large buffer
  // that the transfer read into; a short message then arrives whole.
  std::array<std::uint8_t, 64> small{};
  std::optional<std::size_t> small_read;
  server.async_read_some(asio::buffer(small), [&](error_code error, std::size_t bytes) {
    EXPECT_FALSE(error) << error.message();
    small_read = bytes;
  });
  io_.restart();
  io_.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(small_read);
  EXPECT_EQ(server.buffered_bytes(), 0u);
  const std::string hello = "hello";
  asio::write(client, asio::buffer(hello));
  run_until([&] { return small_read.has_value(); });
  EXPECT_EQ(std::string(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(*small_read)), hello);
}

// How a connection ends reaches a pending read as Asio's own stream reports
// it: the peer's close_notify as the end of the stream (answered by the
// server's), a bare TCP close as a truncated stream; and a shutdown begun by
// the server ends once the peer has answered it.
TEST_F(TlsStreamTest, ReportsHowThePeerEnded) {
  enum class End { CloseNotify, BareClose, ServerShutsDown };
  for (const End end : {End::CloseNotify, End::BareClose, End::ServerShutsDown}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto [server, socket] = connect();
    Client client = tls_client(std::move(socket));
    std::optional<error_code> server_result;
    std::optional<error_code> client_result;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto [error] = co_await server.async_handshake(tuple_awaitable);
          if (error) {
            server_result = error;
            co_return;
          }
          if (end == End::ServerShutsDown) {
            auto [shutdown_error] = co_await server.async_shutdown(tuple_awaitable);
            server_result = shutdown_error;
            co_return;
          }
          std::array<std::uint8_t, 256> buffer{};
          auto [read_error, read] = co_await server.async_read_some(asio::buffer(buffer), tuple_awaitable);
          if (read_error == asio::error::eof) {
            // Answered with the server's own, which the client waits for.
            auto [shutdown_error] = co_await server.async_shutdown(tuple_awaitable);
            EXPECT_FALSE(shutdown_error) << shutdown_error.message();
          }
          server_result = read_error;
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto [error] = co_await client.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
          if (error) {
            client_result = error;
            co_return;
          }
          if (end == End::BareClose) {
            client.next_layer().close();
            client_result = error_code{};
            co_return;
          }
          if (end == End::ServerShutsDown) {
            // Reads the server's close_notify, then sends its own.
            std::array<std::uint8_t, 16> buffer{};
            auto [read_error, read] = co_await client.async_read_some(asio::buffer(buffer), tuple_awaitable);
            EXPECT_EQ(read_error, asio::error::eof) << read_error.message();
          }
          auto [shutdown_error] = co_await client.async_shutdown(tuple_awaitable);
          client_result = shutdown_error;
        },
        asio::detached);
    run_until([&] { return server_result && client_result; });
    switch (end) {
      case End::CloseNotify:
        EXPECT_EQ(*server_result, asio::error::eof) << server_result->message();
        break;
      case End::BareClose:
        EXPECT_EQ(*server_result, asio::ssl::error::stream_truncated) << server_result->message();
        break;
      case End::ServerShutsDown:
        EXPECT_FALSE(*server_result) << server_result->message();
        break;
    }
    client.next_layer().close();
  }
}

// A handshake is bounded by the TCP stream's expiry, and one that is not
// TLS at all fails with OpenSSL's error; neither holds a buffer afterwards.
TEST_F(TlsStreamTest, AHandshakeFailsOnSilenceAndOnGarbage) {
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "garbage");
    auto [server, client] = connect();
    std::optional<error_code> result;
    server.next_layer().expires_after(std::chrono::milliseconds(200));
    server.async_handshake([&](error_code error) { result = error; });
    if (!silent) {
      const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
      asio::write(client, asio::buffer(request));
    }
    run_until([&] { return result.has_value(); });
    if (silent) {
      EXPECT_EQ(*result, boost::beast::error::timeout) << result->message();
    } else {
      EXPECT_EQ(result->category(), asio::error::get_ssl_category()) << result->message();
    }
    EXPECT_EQ(server.buffered_bytes(), 0u);
  }
}

// A stream destroyed while a read waits ends that read, and what the read
// holds outlives the stream.
TEST_F(TlsStreamTest, DestroyingTheStreamEndsAPendingRead) {
  auto [server_stream, socket] = connect();
  Client client = tls_client(std::move(socket));
  auto server = std::make_unique<TlsStream>(std::move(server_stream));
  std::optional<error_code> handshake_result;
  server->async_handshake([&](error_code error) { handshake_result = error; });
  client.async_handshake(asio::ssl::stream_base::client, [](error_code) {});
  run_until([&] { return handshake_result.has_value(); });
  ASSERT_FALSE(*handshake_result) << handshake_result->message();

  std::array<std::uint8_t, 64> buffer{};
  std::optional<error_code> read_result;
  server->async_read_some(asio::buffer(buffer), [&](error_code error, std::size_t) { read_result = error; });
  io_.restart();
  io_.run_for(std::chrono::milliseconds(20));
  server.reset();
  run_until([&] { return read_result.has_value(); });
  EXPECT_EQ(*read_result, asio::error::operation_aborted) << read_result->message();
}

}  // namespace
}  // namespace quorvel::server
