#pragma once
// The program's network clients: one HTTP(S) request at a time (whole, or
// with its answer's body streamed), and a WebSocket over TLS with the task that owns it while it is open.
//
// Boost.Beast stays inside network_http.cpp and network_ws.cpp: it is costly
// to compile, so nothing here names it and no other unit instantiates it.
// TLS always verifies the server against the default trust store (which
// SSL_CERT_FILE / SSL_CERT_DIR can point elsewhere), with server-name
// indication and the host-name check.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "encoding/compact.hpp"
#include "platform/linux/runtime.hpp"

namespace quorvel {

// A failed network operation. The text is the client's own description, for
// diagnostics; callers decide by the failure alone, never by its text.
struct NetworkError {
  std::string message;
  // The operation was cancelled (the connection was being torn down) rather
  // than failing on its own.
  bool cancelled = false;
};

// The longest any connection attempt or HTTP exchange may take before it is
// given up, so that no caller waits for ever on a silent server.
inline constexpr std::chrono::seconds kNetworkTimeLimit{20};

// ---- URLs -------------------------------------------------------------------

enum class UrlScheme : std::uint8_t { Http = 0, Https = 1, Ws = 2, Wss = 3 };

struct NetworkUrl {
  UrlScheme scheme = UrlScheme::Https;
  std::string host;    // without brackets for an IPv6 literal
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"; the fragment is dropped

  // The value of the Host header: the host, and the port when it is not the
  // scheme's default.
  std::string host_header() const;
  friend bool operator==(const NetworkUrl&, const NetworkUrl&) = default;
};

// Reads an absolute URL with one of the four schemes (in any case), a host
// name or IP literal, an optional port and an optional path. User
// information, an empty host, a bad port and white space or control bytes
// anywhere are refused.
std::expected<NetworkUrl, NetworkError> parse_url(std::string_view url);

// ---- HTTP -------------------------------------------------------------------

// A byte range: `first` included, `end` excluded.
struct HttpRange {
  std::int32_t first = 0;
  std::int32_t end = 0;
};

struct HttpRequest {
  std::string url;
  std::string method;
  // Sent as it is; no content type is added for it.
  std::optional<Bytes> body;
  // Further headers, added in list order.
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  std::optional<HttpRange> range;
};

struct HttpReply {
  Bytes body;
  std::uint16_t status = 0;
};

// The value of the "range" header for `range`: "bytes=first-last".
std::string http_range_value(HttpRange range);

// Whether `text` may stand as an HTTP method or header name (an RFC 9110
// token), and whether it may stand as a header value (no control byte but the
// tab).
bool is_http_token(std::string_view text);
bool is_http_header_value(std::string_view text);

// Sends one request on a connection made for it alone and reads the whole
// answer. Every status comes back as a reply, 4xx and 5xx included; a failure
// means the request could not be made or the answer not read to its end
// within `time_limit` (which covers name resolution, connecting, TLS and the
// whole exchange). An invalid method, URL or header fails before anything is
// sent. Must be awaited on the runtime.
asio::awaitable<std::expected<HttpReply, NetworkError>> http_request(
    HttpRequest request, std::chrono::steady_clock::duration time_limit = kNetworkTimeLimit);

// ---- streamed HTTP -------------------------------------------------------------

struct HttpStreamLimits {
  // Name resolution and connecting.
  std::chrono::steady_clock::duration connect = kNetworkTimeLimit;
  // Each later wait on the server: sending the request, its answer's head and
  // every read of the body. A server that stays silent this long is given up.
  std::chrono::steady_clock::duration silence = kNetworkTimeLimit;
};

// How the body of a streamed answer ended.
enum class HttpBodyEnd : std::uint8_t {
  Complete = 0,
  // The body handler asked to stop.
  Stopped = 1,
  // The connection broke or the body was malformed.
  Broken = 2,
  // The server sent nothing for the silence limit.
  Silent = 3,
};

struct HttpStreamReply {
  std::uint16_t status = 0;
  HttpBodyEnd end = HttpBodyEnd::Complete;
};

// Called with each piece of the body as it arrives, in order, between reads;
// false stops the reading.
using HttpBodyHandler = std::function<bool(std::string_view piece)>;

// Sends one plain-HTTP request on a connection made for it alone and hands
// the answer's body over piece by piece while it arrives, whatever the
// status. A failure means no answer head arrived (the URL is not "http", the
// request is invalid, nobody listens, the connection broke or a limit ran
// out before the head); once the head has arrived the call succeeds however
// the body ends, and says how. Must be awaited on the runtime.
asio::awaitable<std::expected<HttpStreamReply, NetworkError>> http_stream_request(HttpRequest request,
                                                                                 HttpBodyHandler on_body,
                                                                                 HttpStreamLimits limits = {});

// ---- WebSocket over TLS -----------------------------------------------------

// Outgoing messages are cut into frames of at most this much payload.
inline constexpr std::size_t kWsMaxFramePayload = 4 * 1024 * 1024;
// An incoming message with more payload than this ends the connection.
inline constexpr std::size_t kWsMaxMessagePayload = 64 * 1024 * 1024;

struct WsOptions {
  // Bounds opening (resolution, TCP, TLS and the upgrade) and, separately,
  // the closing handshake.
  std::chrono::steady_clock::duration time_limit = kNetworkTimeLimit;
  std::size_t max_frame_payload = kWsMaxFramePayload;
  std::size_t max_message_payload = kWsMaxMessagePayload;
};

enum class WsMessageKind : std::uint8_t {
  Binary = 0,
  Text = 1,
  // The server's Close frame; it has been answered and the socket is done.
  Close = 2,
};

struct WsIncoming {
  WsMessageKind kind = WsMessageKind::Binary;
  Bytes payload;
};

namespace detail {
struct WsSocketImpl;
}

// An open WebSocket. Copies share the one socket. At most one `send` and one
// `receive` may be outstanding at a time (they may overlap each other), and
// `close` is not to be started while a `send` is outstanding. Pings from the
// server are answered by the socket itself and never show in `receive`.
class WsSocket {
 public:
  WsSocket() = default;
  explicit WsSocket(std::shared_ptr<detail::WsSocketImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  // The subprotocol that the server's upgrade answer named, if any.
  const std::optional<std::string>& subprotocol() const;

  // Sends `payload` as one binary message and waits until it is flushed.
  asio::awaitable<std::expected<void, NetworkError>> send(Bytes payload);
  // The next message, or a failure for a broken or ended stream (a message
  // over the size limit or a malformed frame among them).
  asio::awaitable<std::expected<WsIncoming, NetworkError>> receive();
  // Sends a normal-closure Close frame (unless one was sent already), reads
  // and discards until the server's Close frame, then shuts TLS down. Gives
  // up after the time limit by dropping the connection. Never fails.
  asio::awaitable<void> close();
  // Drops the connection at once, without a Close frame; whatever is
  // outstanding ends with a failure.
  void drop();

 private:
  std::shared_ptr<detail::WsSocketImpl> impl_;
};

// Opens a WebSocket over TLS to a "wss" URL, offering `subprotocol` in the
// "sec-websocket-protocol" header. The server's answer must be an accepted
// upgrade; a subprotocol it names must be the one offered.
asio::awaitable<std::expected<WsSocket, NetworkError>> connect_ws(std::string url, std::string subprotocol,
                                                                  WsOptions options = {});

// ---- the connection task ------------------------------------------------------

namespace detail {
struct WsQueues;
struct WsEndToken;
}  // namespace detail

// The sending end of a connection's outgoing queue. Copies share it; once the
// last copy is gone the queue counts as closed.
class WsOutgoing {
 public:
  WsOutgoing() = default;
  explicit WsOutgoing(std::shared_ptr<detail::WsEndToken> token) : token_(std::move(token)) {}
  friend bool operator==(const WsOutgoing&, const WsOutgoing&) = default;

 private:
  friend struct WsSender;
  friend void ws_send_bytes(const WsOutgoing& outgoing, ByteView bytes);
  std::shared_ptr<detail::WsEndToken> token_;
};

// The sending end of a connection's control queue: a request to close. Once
// the last copy is gone the connection task closes the connection as if asked.
class WsControl {
 public:
  WsControl() = default;
  explicit WsControl(std::shared_ptr<detail::WsEndToken> token) : token_(std::move(token)) {}
  friend bool operator==(const WsControl&, const WsControl&) = default;

  // Asks the connection task to close the connection. Returns at once: a
  // request to a connection that is already closing changes nothing, and one
  // to a connection that has ended is refused without notice.
  void request_close() const;

 private:
  std::shared_ptr<detail::WsEndToken> token_;
};

// Names one connection made by `make_ws_connection`, never reused within the
// process, so that code that outlives a connection can tell whether a sender
// it meets is that connection's without holding on to the sender (holding a
// copy would keep the connection from closing). 0 names no connection.
using WsConnectionId = std::uint64_t;

// The sending ends of one connection's queues. Two senders compare equal when
// they belong to the same connection.
struct WsSender {
  WsOutgoing outgoing;
  WsControl control;
  friend bool operator==(const WsSender&, const WsSender&) = default;

  WsConnectionId connection_id() const;
};

// Copies `bytes` into the outgoing queue; they become the payload of one
// binary message. Never waits; once the connection task has ended the bytes
// are dropped without notice.
void ws_send_bytes(const WsOutgoing& outgoing, ByteView bytes);

struct WsConnectionEvents;

// The receiving side of one connection: the socket and its queues, waiting
// for `run_ws_connection`.
class WsConnectionTask {
 public:
  WsConnectionTask() = default;
  WsConnectionTask(WsSocket socket, std::shared_ptr<detail::WsQueues> queues)
      : socket_(std::move(socket)), queues_(std::move(queues)) {}

 private:
  friend void run_ws_connection(WsConnectionTask task, WsConnectionEvents events);
  WsSocket socket_;
  std::shared_ptr<detail::WsQueues> queues_;
};

// The queues of a connection on `socket`: the sender to hand out, and the
// task side to start once the sender has been stored wherever it is kept.
std::pair<WsSender, WsConnectionTask> make_ws_connection(WsSocket socket);

struct WsConnectionEvents {
  // First thing the task does once it has started.
  std::move_only_function<void()> on_open;
  // Each binary message, in order of arrival. It runs inside the connection
  // task, so it must only hand the bytes on (start a task), never wait.
  std::move_only_function<void(Bytes)> on_binary;
  // Once, when the task has ended, however it ended: with the failed read or
  // send that ended it, none when it closed (on request, once the last sender
  // was gone, or on the server's Close frame). None of the three may hold a
  // copy of the connection's sender (keep its `connection_id`), or the
  // connection could never see its last sender go.
  std::move_only_function<void(std::optional<NetworkError>)> on_end;
};

// Starts the task that owns the open socket on the current runtime. It waits
// for a close request, an incoming message or an outgoing message, whichever
// comes first (ready ones in random order, so none starves the others); it
// passes binary messages on, ignores text, sends outgoing messages one by one,
// and ends on a close request (or the last control end gone), the server's
// Close frame, a broken stream or a failed send. A close request runs the
// close steps; messages arriving meanwhile are discarded. Once it has ended,
// queued and later outgoing bytes are dropped and close requests refused.
void run_ws_connection(WsConnectionTask task, WsConnectionEvents events);

}  // namespace quorvel
