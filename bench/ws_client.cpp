// The clients of the relay benchmark in server_bench.py, on Boost.Beast, so
// that the figures measure the servers rather than a Python client:
//
//   ws_client relay-send    PORT CA SUBPROTOCOL TARGET PAYLOAD SECONDS WINDOW
//   ws_client relay-receive PORT CA SUBPROTOCOL PEER WINDOW
//   ws_client echo-send     PORT CA PAYLOAD SECONDS WINDOW
//
// The sender sends RelayToDevice frames of PAYLOAD bytes to device TARGET
// for SECONDS, never more than WINDOW bytes ahead of what the receiver has
// acknowledged, then an end marker, and prints one JSON line with the bytes
// acknowledged and the seconds until the last acknowledgement. The receiver
// relays an acknowledgement (8 bytes, the byte count, little-endian) back to
// PEER every quarter window and at the end marker. echo-send does the same
// against an echo server, counting what comes back. Both answer the server's
// Ping. Only the few frame layouts they use are written here, by hand.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Socket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kEnd = "end";

void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::uint64_t take_varint(std::string_view& in) {
  std::uint64_t value = 0;
  for (int shift = 0; !in.empty() && shift < 64; shift += 7) {
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return value;
  }
  std::fprintf(stderr, "ws_client: a frame that does not decode\n");
  std::exit(1);
}

// A client frame holding one Request (kind 2) with a RelayToDevice (11).
std::string relay_frame(std::uint64_t target, std::string_view payload) {
  std::string out;
  put_varint(out, 1);
  out.push_back(2);
  put_varint(out, 1);  // request id
  put_varint(out, 0);  // no extra ids
  out.push_back(11);
  put_varint(out, target);
  put_varint(out, payload.size());
  out.append(payload);
  return out;
}

const std::string kPong{"\x01\x01", 2};

struct Relayed {
  bool is_relay = false;
  bool is_ping = false;
  std::string_view payload;
};

// One server frame: a Ping (0), a Relay (4), or something else.
Relayed read_server_frame(std::string_view frame) {
  const std::uint64_t kind = take_varint(frame);
  if (kind == 0) return {.is_ping = true, .payload = {}};
  if (kind != 4) return {};
  take_varint(frame);  // sender kind
  take_varint(frame);  // sender device
  const std::uint64_t size = take_varint(frame);
  return {.is_relay = true, .payload = frame.substr(0, size)};
}

std::uint64_t read_count(std::string_view payload) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8 && i < payload.size(); ++i)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(payload[i])) << (8 * i);
  return value;
}

std::string count_payload(std::uint64_t value) {
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

asio::awaitable<void> open(Socket& ws, unsigned short port, const std::string& subprotocol, const char* path) {
  auto& lowest = beast::get_lowest_layer(ws);
  co_await lowest.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  ws.read_message_max(64 * 1024 * 1024);
  ws.auto_fragment(false);
  ws.binary(true);
  if (!subprotocol.empty()) {
    ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& request) {
      request.set(beast::http::field::sec_websocket_protocol, subprotocol);
    }));
  }
  co_await ws.async_handshake("localhost", path, asio::use_awaitable);
}

// The sending side, shared by relay-send and echo-send: `acked` is raised by
// the reader, which cancels `wake` each time.
struct Sending {
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool finished = false;
  bool done = false;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last_ack;
};

asio::awaitable<void> write_frames(Socket& ws, Sending& state, asio::steady_timer& wake, const std::string& frame,
                                   const std::string& end_frame, std::uint64_t payload, double seconds,
                                   std::uint64_t window) {
  state.started = std::chrono::steady_clock::now();
  const auto until = state.started + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (state.sent - state.acked < window) {
      co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
      state.sent += payload;
    } else {
      wake.expires_after(std::chrono::milliseconds(100));
      boost::system::error_code ignored;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  state.finished = true;
  co_await ws.async_write(asio::buffer(end_frame), asio::use_awaitable);
  while (!state.done) {
    wake.expires_after(std::chrono::milliseconds(100));
    boost::system::error_code ignored;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

void print_result(const Sending& state) {
  const double seconds = std::chrono::duration<double>(state.last_ack - state.started).count();
  std::printf("{\"bytes\": %llu, \"seconds\": %.6f}\n", static_cast<unsigned long long>(state.acked), seconds);
}

asio::awaitable<void> relay_send(unsigned short port, asio::ssl::context& tls, std::string subprotocol,
                                 std::uint64_t target, std::uint64_t payload, double seconds, std::uint64_t window) {
  Socket ws(co_await asio::this_coro::executor, tls);
  co_await open(ws, port, subprotocol, "/websocket");
  Sending state;
  asio::steady_timer wake(co_await asio::this_coro::executor);
  const std::string frame = relay_frame(target, std::string(payload, 'q'));
  const std::string end_frame = relay_frame(target, kEnd);
  auto read_acks = [&]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    while (!state.done) {
      co_await ws.async_read(buffer, asio::use_awaitable);
      const std::string frame = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      const auto got = read_server_frame(frame);
      // A server Ping is left unanswered: the writer may be mid-write, and a
      // run is shorter than the time the server waits for an answer.
      if (!got.is_relay) continue;
      state.acked = std::max(state.acked, read_count(got.payload));
      state.last_ack = std::chrono::steady_clock::now();
      if (state.finished && state.acked >= state.sent) state.done = true;
      wake.cancel();
    }
  };
  co_await (write_frames(ws, state, wake, frame, end_frame, payload, seconds, window) && read_acks());
  print_result(state);
}

asio::awaitable<void> echo_send(unsigned short port, asio::ssl::context& tls, std::uint64_t payload, double seconds,
                                std::uint64_t window) {
  Socket ws(co_await asio::this_coro::executor, tls);
  co_await open(ws, port, "", "/");
  Sending state;
  asio::steady_timer wake(co_await asio::this_coro::executor);
  const std::string frame = relay_frame(1, std::string(payload, 'q'));
  const std::string end_frame = relay_frame(1, kEnd);
  auto read_echoes = [&]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    while (!state.done) {
      co_await ws.async_read(buffer, asio::use_awaitable);
      const bool end = buffer.size() == end_frame.size();
      buffer.consume(buffer.size());
      if (!end) state.acked += payload;
      state.last_ack = std::chrono::steady_clock::now();
      if (state.finished && state.acked >= state.sent) state.done = true;
      wake.cancel();
    }
  };
  co_await (write_frames(ws, state, wake, frame, end_frame, payload, seconds, window) && read_echoes());
  print_result(state);
}

asio::awaitable<void> relay_receive(unsigned short port, asio::ssl::context& tls, std::string subprotocol,
                                    std::uint64_t peer, std::uint64_t window) {
  Socket ws(co_await asio::this_coro::executor, tls);
  co_await open(ws, port, subprotocol, "/websocket");
  std::printf("ready\n");
  std::fflush(stdout);
  std::uint64_t received = 0;
  std::uint64_t acknowledged = 0;
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    const std::string frame = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    const auto got = read_server_frame(frame);
    if (got.is_ping) co_await ws.async_write(asio::buffer(kPong), asio::use_awaitable);
    if (!got.is_relay) continue;
    const bool end = got.payload == kEnd;
    if (!end) received += got.payload.size();
    if (end || received - acknowledged >= window / 4) {
      acknowledged = received;
      co_await ws.async_write(asio::buffer(relay_frame(peer, count_payload(received))), asio::use_awaitable);
    }
    if (end) break;
  }
  co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int needed = mode == "relay-send" ? 9 : mode == "relay-receive" ? 7 : mode == "echo-send" ? 7 : -1;
  if (argc != needed) {
    std::fprintf(stderr,
                 "usage: ws_client relay-send PORT CA SUBPROTOCOL TARGET PAYLOAD SECONDS WINDOW\n"
                 "       ws_client relay-receive PORT CA SUBPROTOCOL PEER WINDOW\n"
                 "       ws_client echo-send PORT CA PAYLOAD SECONDS WINDOW\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(argv[3]);
  tls.set_verify_mode(asio::ssl::verify_peer);
  auto number = [&](int index) { return std::strtoull(argv[index], nullptr, 10); };
  asio::awaitable<void> work = mode == "relay-send"
      ? relay_send(port, tls, argv[4], number(5), number(6), std::atof(argv[7]), number(8))
      : mode == "relay-receive" ? relay_receive(port, tls, argv[4], number(5), number(6))
                                : echo_send(port, tls, number(4), std::atof(argv[5]), number(6));
  bool failed = false;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr error) {
    if (!error) return;
    failed = true;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ws_client: %s\n", e.what());
    }
  });
  io.run();
  return failed ? 1 : 0;
}
