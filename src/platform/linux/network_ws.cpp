// The WebSocket client over TLS, and the task that owns a connection while it
// is open: the queues its senders fill, its one read at a time and its end.
// All of Beast's WebSocket code is instantiated here and nowhere else.

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/linux/network.hpp"
#include "platform/linux/network_internal.hpp"
#include "platform/linux/sync.hpp"

namespace quorvel {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace detail {

// Every operation on the stream runs on `strand`, so that a read, a write and
// the time-limit handlers of one socket never run at once.
struct WsSocketImpl {
  using Strand = asio::strand<asio::io_context::executor_type>;
  using Stream = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

  WsSocketImpl(Strand s, std::shared_ptr<asio::ssl::context> context, WsOptions o)
      : strand(s), tls_context(std::move(context)), options(o), ws(strand, *tls_context) {}

  Strand strand;
  std::shared_ptr<asio::ssl::context> tls_context;
  WsOptions options;
  Stream ws;
  beast::flat_buffer read_buffer;
  std::optional<std::string> subprotocol;
};

}  // namespace detail

namespace {

using detail::Deadline;
using detail::WsSocketImpl;
using Fail = std::unexpected<NetworkError>;

using detail::failure;

asio::awaitable<std::expected<void, NetworkError>> open_on_strand(std::shared_ptr<WsSocketImpl> impl,
                                                                  asio::ip::tcp::resolver::results_type addresses,
                                                                  NetworkUrl url, std::string subprotocol,
                                                                  Deadline deadline) {
  auto& tcp = beast::get_lowest_layer(impl->ws);
  auto& tls = impl->ws.next_layer();
  // One deadline covers connecting, the TLS handshake and the upgrade.
  tcp.expires_at(deadline);
  auto [connect_error, endpoint] = co_await tcp.async_connect(addresses, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return failure("connecting", connect_error);

  if (auto prepared = detail::prepare_tls_client(tls, url.host); !prepared) co_return Fail(prepared.error());
  auto [tls_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tls_error) co_return failure("the TLS handshake", tls_error);

  impl->ws.read_message_max(impl->options.max_message_payload);
  impl->ws.auto_fragment(true);
  impl->ws.write_buffer_bytes(std::max<std::size_t>(impl->options.max_frame_payload, 8));
  impl->ws.set_option(websocket::stream_base::decorator(
      [subprotocol](websocket::request_type& request) { request.set("sec-websocket-protocol", subprotocol); }));
  websocket::response_type answer;
  auto [upgrade_error] =
      co_await impl->ws.async_handshake(answer, url.host_header(), url.target, asio::as_tuple(asio::use_awaitable));
  if (upgrade_error == websocket::error::upgrade_declined) {
    co_return Fail(NetworkError{fmt::format("the server declined the upgrade with status {}", answer.result_int())});
  }
  if (upgrade_error) co_return failure("the WebSocket upgrade", upgrade_error);

  // The server may name no subprotocol, but never one that was not offered.
  auto chosen = answer.find("sec-websocket-protocol");
  if (chosen != answer.end()) {
    if (chosen->value() != subprotocol) {
      impl->ws.next_layer().next_layer().close();
      co_return Fail(NetworkError{"the server chose a subprotocol that was not offered"});
    }
    impl->subprotocol = std::string(chosen->value());
  }
  tcp.expires_never();
  co_return std::expected<void, NetworkError>{};
}

asio::awaitable<std::expected<void, NetworkError>> send_on_strand(std::shared_ptr<WsSocketImpl> impl,
                                                                  Bytes payload) {
  impl->ws.binary(true);
  auto [error, written] =
      co_await impl->ws.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
  if (error) co_return failure("sending", error);
  co_return std::expected<void, NetworkError>{};
}

asio::awaitable<std::expected<WsIncoming, NetworkError>> receive_on_strand(std::shared_ptr<WsSocketImpl> impl) {
  impl->read_buffer.clear();
  auto [error, size] = co_await impl->ws.async_read(impl->read_buffer, asio::as_tuple(asio::use_awaitable));
  if (error == websocket::error::closed) co_return WsIncoming{WsMessageKind::Close, {}};
  if (error) co_return failure("receiving", error);
  auto data = impl->read_buffer.cdata();
  const auto* first = static_cast<const std::uint8_t*>(data.data());
  WsIncoming incoming{impl->ws.got_text() ? WsMessageKind::Text : WsMessageKind::Binary,
                      Bytes(first, first + data.size())};
  impl->read_buffer.clear();
  co_return incoming;
}

asio::awaitable<void> close_on_strand(std::shared_ptr<WsSocketImpl> impl) {
  auto& tcp = beast::get_lowest_layer(impl->ws);
  if (impl->ws.is_open()) {
    // A server that never answers the Close frame or the TLS close would
    // keep the close going for ever; dropping the connection ends it.
    asio::steady_timer limit(impl->strand, impl->options.time_limit);
    limit.async_wait([impl](const boost::system::error_code& error) {
      if (!error) beast::get_lowest_layer(impl->ws).close();
    });
    co_await impl->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    limit.cancel();
  }
  tcp.close();
}

}  // namespace

const std::optional<std::string>& WsSocket::subprotocol() const {
  static const std::optional<std::string> none;
  return impl_ ? impl_->subprotocol : none;
}

asio::awaitable<std::expected<void, NetworkError>> WsSocket::send(Bytes payload) {
  if (!impl_) co_return Fail(NetworkError{"sending failed: no socket"});
  co_return co_await asio::co_spawn(impl_->strand, send_on_strand(impl_, std::move(payload)), asio::use_awaitable);
}

asio::awaitable<std::expected<WsIncoming, NetworkError>> WsSocket::receive() {
  if (!impl_) co_return Fail(NetworkError{"receiving failed: no socket"});
  co_return co_await asio::co_spawn(impl_->strand, receive_on_strand(impl_), asio::use_awaitable);
}

asio::awaitable<void> WsSocket::close() {
  if (!impl_) co_return;
  co_await asio::co_spawn(impl_->strand, close_on_strand(impl_), asio::use_awaitable);
}

void WsSocket::drop() {
  if (!impl_) return;
  asio::post(impl_->strand, [impl = impl_] { beast::get_lowest_layer(impl->ws).close(); });
}

asio::awaitable<std::expected<WsSocket, NetworkError>> connect_ws(std::string url, std::string subprotocol,
                                                                  WsOptions options) {
  const Deadline deadline = std::chrono::steady_clock::now() + options.time_limit;
  auto parsed = parse_url(url);
  if (!parsed) co_return Fail(parsed.error());
  if (parsed->scheme != UrlScheme::Wss) co_return Fail(NetworkError{"invalid URL: the scheme must be wss"});
  if (!is_http_header_value(subprotocol)) {
    co_return Fail(NetworkError{"the subprotocol is not a valid header value"});
  }
  auto context = detail::shared_tls_client_context();
  if (!context) co_return Fail(context.error());

  auto addresses = co_await detail::resolve_host(parsed->host, parsed->port, deadline);
  if (!addresses) co_return Fail(addresses.error());

  auto impl = std::make_shared<WsSocketImpl>(asio::make_strand(current_runtime().executor()),
                                             std::move(*context), options);
  auto opened = co_await asio::co_spawn(
      impl->strand, open_on_strand(impl, std::move(*addresses), std::move(*parsed), std::move(subprotocol), deadline),
      asio::use_awaitable);
  if (!opened) co_return Fail(opened.error());
  co_return WsSocket(std::move(impl));
}

// ---- the connection task's queues -------------------------------------------------

namespace detail {

using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Everything the sending ends and the connection task share. The task waits
// on one doorbell that every change rings, so it never has to cancel a wait
// that may already have taken an item.
struct WsQueues {
  explicit WsQueues(asio::any_io_executor executor) : doorbell(std::move(executor), 1) {}

  static WsConnectionId next_id() {
    static std::atomic<WsConnectionId> last{0};
    return ++last;
  }
  const WsConnectionId id = next_id();

  void ring() { doorbell.try_send(boost::system::error_code{}); }

  std::mutex mutex;
  std::deque<Bytes> outgoing;
  bool outgoing_open = true;
  bool control_open = true;
  bool close_requested = false;
  bool ended = false;
  bool read_in_flight = false;
  std::optional<std::expected<WsIncoming, NetworkError>> incoming;
  Doorbell doorbell;
};

enum class WsEnd : std::uint8_t { Outgoing = 0, Control = 1 };

// Lives as long as some copy of one sending end; its end closes with it.
struct WsEndToken {
  WsEndToken(WsEnd which_end, std::shared_ptr<WsQueues> shared) : end(which_end), queues(std::move(shared)) {}
  WsEndToken(const WsEndToken&) = delete;
  WsEndToken& operator=(const WsEndToken&) = delete;
  ~WsEndToken() {
    {
      std::lock_guard lock(queues->mutex);
      (end == WsEnd::Outgoing ? queues->outgoing_open : queues->control_open) = false;
    }
    queues->ring();
  }

  WsEnd end;
  std::shared_ptr<WsQueues> queues;
};

}  // namespace detail

void ws_send_bytes(const WsOutgoing& outgoing, ByteView bytes) {
  if (!outgoing.token_) return;
  Bytes copy(bytes.begin(), bytes.end());
  detail::WsQueues& queues = *outgoing.token_->queues;
  {
    std::lock_guard lock(queues.mutex);
    if (queues.ended) return;
    queues.outgoing.push_back(std::move(copy));
  }
  queues.ring();
}

WsConnectionId WsSender::connection_id() const {
  return outgoing.token_ ? outgoing.token_->queues->id : WsConnectionId{0};
}

void WsControl::request_close() const {
  if (!token_) return;
  detail::WsQueues& queues = *token_->queues;
  {
    std::lock_guard lock(queues.mutex);
    if (queues.ended) return;
    queues.close_requested = true;
  }
  queues.ring();
}

std::pair<WsSender, WsConnectionTask> make_ws_connection(WsSocket socket) {
  auto queues = std::make_shared<detail::WsQueues>(current_runtime().executor());
  WsSender sender{WsOutgoing(std::make_shared<detail::WsEndToken>(detail::WsEnd::Outgoing, queues)),
                  WsControl(std::make_shared<detail::WsEndToken>(detail::WsEnd::Control, queues))};
  return {std::move(sender), WsConnectionTask(std::move(socket), std::move(queues))};
}

namespace {

using detail::WsQueues;

// One read at a time, its result left in the shared state for the task.
asio::awaitable<void> read_one(WsSocket socket, std::shared_ptr<WsQueues> queues) {
  auto result = co_await socket.receive();
  {
    std::lock_guard lock(queues->mutex);
    queues->incoming = std::move(result);
    queues->read_in_flight = false;
  }
  queues->ring();
}

enum class Ready : std::uint8_t { Nothing = 0, Close = 1, Incoming = 2, Outgoing = 3 };

struct Taken {
  Ready what = Ready::Nothing;
  std::expected<WsIncoming, NetworkError> incoming;
  Bytes outgoing;
};

// Takes one ready event, looking at the three sources in the given order.
Taken take_ready(WsQueues& queues, const std::array<Ready, 3>& order) {
  std::lock_guard lock(queues.mutex);
  for (Ready source : order) {
    switch (source) {
      case Ready::Close:
        if (queues.close_requested || !queues.control_open) return {Ready::Close, {}, {}};
        break;
      case Ready::Incoming:
        if (queues.incoming) {
          Taken taken{Ready::Incoming, std::move(*queues.incoming), {}};
          queues.incoming.reset();
          return taken;
        }
        break;
      case Ready::Outgoing:
        if (!queues.outgoing.empty()) {
          Taken taken{Ready::Outgoing, {}, std::move(queues.outgoing.front())};
          queues.outgoing.pop_front();
          return taken;
        }
        break;
      case Ready::Nothing:
        break;
    }
  }
  return {};
}

// How serving ended: with the close steps still to take, or with the
// connection over already, by the server's Close frame or by the failed read
// or send that it carries.
struct Ending {
  enum class Kind : std::uint8_t { CloseSteps = 0, Ended = 1 };
  Kind kind = Kind::Ended;
  std::optional<NetworkError> failure;
};

// Waits for the read in flight, if there is one, and gives its failure if it
// failed.
asio::awaitable<std::optional<NetworkError>> read_failure(WsQueues& queues) {
  for (;;) {
    {
      std::lock_guard lock(queues.mutex);
      if (queues.incoming) {
        if (!*queues.incoming) co_return queues.incoming->error();
        co_return std::nullopt;
      }
      if (!queues.read_in_flight) co_return std::nullopt;
    }
    co_await queues.doorbell.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Ending> serve(WsSocket& socket, const std::shared_ptr<WsQueues>& queues, WsConnectionEvents& events) {
  std::minstd_rand random(std::random_device{}());
  std::array<Ready, 3> order{Ready::Close, Ready::Incoming, Ready::Outgoing};
  for (;;) {
    bool start_read = false;
    {
      std::lock_guard lock(queues->mutex);
      if (!queues->read_in_flight && !queues->incoming) start_read = queues->read_in_flight = true;
    }
    if (start_read) spawn_task(read_one(socket, queues));

    std::shuffle(order.begin(), order.end(), random);
    Taken taken = take_ready(*queues, order);
    switch (taken.what) {
      case Ready::Nothing:
        co_await queues->doorbell.async_receive(asio::as_tuple(asio::use_awaitable));
        break;
      case Ready::Close:
        co_return Ending{Ending::Kind::CloseSteps, std::nullopt};
      case Ready::Incoming:
        if (!taken.incoming) co_return Ending{Ending::Kind::Ended, std::move(taken.incoming.error())};
        switch (taken.incoming->kind) {
          case WsMessageKind::Binary:
            if (events.on_binary) events.on_binary(std::move(taken.incoming->payload));
            break;
          case WsMessageKind::Text:
            break;
          case WsMessageKind::Close:
            co_return Ending{Ending::Kind::Ended, std::nullopt};
        }
        break;
      case Ready::Outgoing:
        if (auto sent = co_await socket.send(std::move(taken.outgoing)); !sent) {
          // A read that fails ends the stream's other operations as cancelled:
          // what ended the connection is then the read's failure.
          if (sent.error().cancelled) {
            if (auto read = co_await read_failure(*queues)) co_return Ending{Ending::Kind::Ended, std::move(*read)};
          }
          co_return Ending{Ending::Kind::Ended, std::move(sent.error())};
        }
        break;
    }
  }
}

asio::awaitable<void> connection_task(WsSocket socket, std::shared_ptr<WsQueues> queues, WsConnectionEvents events) {
  std::exception_ptr thrown;
  std::optional<NetworkError> failure;
  try {
    if (events.on_open) events.on_open();
    Ending ending = co_await serve(socket, queues, events);
    if (ending.kind == Ending::Kind::CloseSteps) {
      co_await socket.close();
    } else {
      // A read may still be waiting on a stream that broke on the send side.
      socket.drop();
    }
    failure = std::move(ending.failure);
  } catch (...) {
    thrown = std::current_exception();
  }
  {
    std::lock_guard lock(queues->mutex);
    queues->ended = true;
    queues->outgoing.clear();
  }
  if (events.on_end) events.on_end(std::move(failure));
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace

void run_ws_connection(WsConnectionTask task, WsConnectionEvents events) {
  spawn_task(connection_task(std::move(task.socket_), std::move(task.queues_), std::move(events)));
}

}  // namespace quorvel
