// One HTTP or HTTPS request per call, and one plain-HTTP request whose
// answer's body is handed over while it arrives. All of Beast's HTTP code is
// instantiated here and nowhere else.

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "platform/linux/network.hpp"
#include "platform/linux/network_internal.hpp"

namespace quorvel {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

using detail::Deadline;
using Fail = std::unexpected<NetworkError>;
using Body = http::vector_body<std::uint8_t>;
using Strand = asio::strand<asio::io_context::executor_type>;

using detail::failure;

std::expected<http::request<Body>, NetworkError> build_request(HttpRequest& request, const NetworkUrl& url) {
  if (!is_http_token(request.method)) return Fail(NetworkError{"invalid HTTP method name"});
  http::request<Body> message;
  message.version(11);
  message.method_string(request.method);
  message.target(url.target);
  message.set(http::field::host, url.host_header());
  if (request.range) message.set("range", http_range_value(*request.range));
  if (request.headers) {
    for (const auto& [name, value] : *request.headers) {
      if (!is_http_token(name)) return Fail(NetworkError{"invalid header name"});
      if (!is_http_header_value(value)) return Fail(NetworkError{"invalid value of header " + name});
      message.insert(name, value);
    }
  }
  if (request.body) {
    message.body() = std::move(*request.body);
    message.prepare_payload();
  }
  return message;
}

// Sends the request and reads the whole answer on `stream`, which is
// connected (and past its TLS handshake) already.
template <class Stream>
asio::awaitable<std::expected<HttpReply, NetworkError>> exchange(Stream& stream, http::request<Body>& message) {
  auto [write_error, written] = co_await http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return failure("sending the request", write_error);
  beast::flat_buffer buffer;
  http::response_parser<Body> parser;
  // The answer is wanted whole, however long; the time limit bounds it.
  parser.body_limit(boost::none);
  auto [read_error, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read_error) co_return failure("reading the answer", read_error);
  auto answer = parser.release();
  co_return HttpReply{std::move(answer.body()), static_cast<std::uint16_t>(answer.result_int())};
}

asio::awaitable<std::expected<HttpReply, NetworkError>> run_on_strand(
    Strand strand, asio::ip::tcp::resolver::results_type addresses, NetworkUrl url, http::request<Body> message,
    Deadline deadline) {
  if (url.scheme == UrlScheme::Http) {
    beast::tcp_stream stream(strand);
    stream.expires_at(deadline);
    auto [connect_error, endpoint] = co_await stream.async_connect(addresses, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return failure("connecting", connect_error);
    co_return co_await exchange(stream, message);
  }

  auto context = detail::shared_tls_client_context();
  if (!context) co_return Fail(context.error());
  asio::ssl::stream<beast::tcp_stream> stream(strand, **context);
  auto& tcp = beast::get_lowest_layer(stream);
  // One deadline covers connecting, the TLS handshake and the whole exchange.
  tcp.expires_at(deadline);
  auto [connect_error, endpoint] = co_await tcp.async_connect(addresses, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return failure("connecting", connect_error);
  if (auto prepared = detail::prepare_tls_client(stream, url.host); !prepared) co_return Fail(prepared.error());
  auto [tls_error] =
      co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tls_error) co_return failure("the TLS handshake", tls_error);
  // The whole answer has been read by then, so the connection is simply
  // dropped rather than waiting on the server's half of a TLS close.
  co_return co_await exchange(stream, message);
}

// Sends the request and hands the body over as it comes, each wait on the
// server bounded by `silence`. The body is read in pieces of whatever one
// read of the socket brings, so nothing waits for a buffer to fill.
asio::awaitable<std::expected<HttpStreamReply, NetworkError>> stream_exchange(
    beast::tcp_stream& stream, http::request<Body>& message, const HttpBodyHandler& on_body,
    std::chrono::steady_clock::duration silence) {
  stream.expires_after(silence);
  auto [write_error, written] = co_await http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return failure("sending the request", write_error);
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  stream.expires_after(silence);
  auto [head_error, head_read] =
      co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (head_error) co_return failure("reading the answer's head", head_error);
  HttpStreamReply reply{static_cast<std::uint16_t>(parser.get().result_int()), HttpBodyEnd::Complete};
  std::array<char, 16 * 1024> piece;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    stream.expires_after(silence);
    auto [read_error, read] =
        co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    const std::size_t got = piece.size() - parser.get().body().size;
    if (got > 0 && !on_body(std::string_view(piece.data(), got))) {
      reply.end = HttpBodyEnd::Stopped;
      break;
    }
    if (read_error == http::error::need_buffer) continue;
    if (read_error) {
      reply.end = read_error == beast::error::timeout ? HttpBodyEnd::Silent : HttpBodyEnd::Broken;
      break;
    }
  }
  // The connection is dropped, not kept: each streamed request has its own.
  co_return reply;
}

asio::awaitable<std::expected<HttpStreamReply, NetworkError>> stream_on_strand(
    Strand strand, asio::ip::tcp::resolver::results_type addresses, http::request<Body> message,
    HttpBodyHandler on_body, HttpStreamLimits limits) {
  beast::tcp_stream stream(strand);
  stream.expires_after(limits.connect);
  auto [connect_error, endpoint] = co_await stream.async_connect(addresses, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return failure("connecting", connect_error);
  co_return co_await stream_exchange(stream, message, on_body, limits.silence);
}

}  // namespace

asio::awaitable<std::expected<HttpReply, NetworkError>> http_request(HttpRequest request,
                                                                     std::chrono::steady_clock::duration time_limit) {
  const Deadline deadline = std::chrono::steady_clock::now() + time_limit;
  auto url = parse_url(request.url);
  if (!url) co_return Fail(url.error());
  if (url->scheme != UrlScheme::Http && url->scheme != UrlScheme::Https) {
    co_return Fail(NetworkError{"invalid URL: the scheme must be http or https"});
  }
  auto message = build_request(request, *url);
  if (!message) co_return Fail(message.error());

  auto addresses = co_await detail::resolve_host(url->host, url->port, deadline);
  if (!addresses) co_return Fail(addresses.error());
  Strand strand = asio::make_strand(current_runtime().executor());
  co_return co_await asio::co_spawn(
      strand, run_on_strand(strand, std::move(*addresses), std::move(*url), std::move(*message), deadline),
      asio::use_awaitable);
}

asio::awaitable<std::expected<HttpStreamReply, NetworkError>> http_stream_request(HttpRequest request,
                                                                                 HttpBodyHandler on_body,
                                                                                 HttpStreamLimits limits) {
  auto url = parse_url(request.url);
  if (!url) co_return Fail(url.error());
  if (url->scheme != UrlScheme::Http) co_return Fail(NetworkError{"invalid URL: the scheme must be http"});
  auto message = build_request(request, *url);
  if (!message) co_return Fail(message.error());

  const Deadline resolved_by = std::chrono::steady_clock::now() + limits.connect;
  auto addresses = co_await detail::resolve_host(url->host, url->port, resolved_by);
  if (!addresses) co_return Fail(addresses.error());
  Strand strand = asio::make_strand(current_runtime().executor());
  co_return co_await asio::co_spawn(
      strand, stream_on_strand(strand, std::move(*addresses), std::move(*message), std::move(on_body), limits),
      asio::use_awaitable);
}

}  // namespace quorvel
