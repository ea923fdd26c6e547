#pragma once
// Pieces shared by the HTTP and WebSocket clients: TLS set-up and name
// resolution under a deadline. Only the network units include this.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "platform/linux/network.hpp"

namespace quorvel::detail {

using Deadline = std::chrono::steady_clock::time_point;

// A client context that verifies the server against the default trust store.
std::expected<asio::ssl::context, NetworkError> make_tls_client_context();

// The client context that the connections share: loading the default trust
// store parses every certificate of the system's bundle, tens of milliseconds
// of processor time that each connection and each attempt to reconnect would
// otherwise spend again. It is made again when the trust store's environment
// variables (SSL_CERT_FILE, SSL_CERT_DIR) have changed since; a failed set-up
// is not kept.
std::expected<std::shared_ptr<asio::ssl::context>, NetworkError> shared_tls_client_context();

// Names the host for server-name indication (an IP literal is never sent
// there) and checks the certificate against it; Asio and Beast do neither by
// themselves.
template <class Stream>
std::expected<void, NetworkError> prepare_tls_client(asio::ssl::stream<Stream>& stream, const std::string& host) {
  boost::system::error_code error;
  stream.set_verify_mode(asio::ssl::verify_peer, error);
  if (!error) stream.set_verify_callback(asio::ssl::host_name_verification(host), error);
  if (error) return std::unexpected(NetworkError{"TLS set-up failed: " + error.message()});
  boost::system::error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  if (not_an_address && SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) != 1) {
    return std::unexpected(NetworkError{"TLS set-up failed: cannot set the server name"});
  }
  return {};
}

// Resolves `host` and `port`, giving up at `deadline`. The system resolver
// cannot be interrupted, so a late lookup is left to finish on its own and
// its result is dropped.
asio::awaitable<std::expected<asio::ip::tcp::resolver::results_type, NetworkError>> resolve_host(
    const std::string& host, std::uint16_t port, Deadline deadline);

// The failure of a step that ran out of time.
NetworkError time_limit_error(std::string_view step);

// The failure of a step that ended with `error`, its time limit among them.
std::unexpected<NetworkError> failure(std::string_view step, const boost::system::error_code& error);

}  // namespace quorvel::detail
