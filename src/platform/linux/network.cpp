#include "platform/linux/network.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>
#include <openssl/x509.h>

#include "platform/linux/network_internal.hpp"

namespace quorvel {

// ---- URLs -------------------------------------------------------------------

namespace {

std::uint16_t default_port(UrlScheme scheme) {
  return scheme == UrlScheme::Http || scheme == UrlScheme::Ws ? 80 : 443;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::unexpected<NetworkError> url_error(std::string_view why) {
  return std::unexpected(NetworkError{fmt::format("invalid URL: {}", why)});
}

}  // namespace

std::string NetworkUrl::host_header() const {
  std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != default_port(scheme)) text += fmt::format(":{}", port);
  return text;
}

std::expected<NetworkUrl, NetworkError> parse_url(std::string_view url) {
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return url_error("white space, control or non-ASCII byte");
  }
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url_error("not an absolute URL");
  std::string_view scheme_text = url.substr(0, scheme_end);
  NetworkUrl result;
  if (equals_ignoring_case(scheme_text, "http")) {
    result.scheme = UrlScheme::Http;
  } else if (equals_ignoring_case(scheme_text, "https")) {
    result.scheme = UrlScheme::Https;
  } else if (equals_ignoring_case(scheme_text, "ws")) {
    result.scheme = UrlScheme::Ws;
  } else if (equals_ignoring_case(scheme_text, "wss")) {
    result.scheme = UrlScheme::Wss;
  } else {
    return url_error("unsupported scheme");
  }

  std::string_view rest = url.substr(scheme_end + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return url_error("user information is not supported");

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return url_error("unclosed IPv6 literal");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return url_error("text after the IPv6 literal");
      port_text = after.substr(1);
      has_port = true;
    }
    boost::system::error_code error;
    asio::ip::make_address_v6(std::string(host), error);
    if (error) return url_error("bad IPv6 literal");
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (!std::all_of(host.begin(), host.end(), is_host_name_char)) return url_error("bad host name");
  }
  if (host.empty()) return url_error("no host");
  result.host = std::string(host);

  result.port = default_port(result.scheme);
  if (has_port) {
    unsigned port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      return url_error("bad port");
    }
    result.port = static_cast<std::uint16_t>(port);
  }

  if (target.empty()) {
    result.target = "/";
  } else if (target.front() == '?') {
    result.target = "/" + std::string(target);
  } else {
    result.target = std::string(target);
  }
  return result;
}

// ---- HTTP pieces ----------------------------------------------------------------

std::string http_range_value(HttpRange range) {
  // Computed in 64 bits: `end - 1` of the smallest 32-bit value must not wrap.
  return fmt::format("bytes={}-{}", range.first, static_cast<std::int64_t>(range.end) - 1);
}

bool is_http_token(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

bool is_http_header_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// ---- shared by both clients ---------------------------------------------------

namespace detail {

std::expected<asio::ssl::context, NetworkError> make_tls_client_context() {
  try {
    asio::ssl::context context(asio::ssl::context::tls_client);
    boost::system::error_code error;
    context.set_default_verify_paths(error);
    if (error) return std::unexpected(NetworkError{"TLS set-up failed: " + error.message()});
    context.set_verify_mode(asio::ssl::verify_peer, error);
    if (error) return std::unexpected(NetworkError{"TLS set-up failed: " + error.message()});
    return context;
  } catch (const boost::system::system_error& error) {
    return std::unexpected(NetworkError{std::string("TLS set-up failed: ") + error.what()});
  }
}

std::expected<std::shared_ptr<asio::ssl::context>, NetworkError> shared_tls_client_context() {
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<asio::ssl::context> context;
    std::optional<std::string> trust_file;
    std::optional<std::string> trust_dir;
  };
  static Shared* shared = new Shared;  // kept until exit: connections may still start
  auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  std::optional<std::string> trust_file = variable(X509_get_default_cert_file_env());
  std::optional<std::string> trust_dir = variable(X509_get_default_cert_dir_env());
  std::lock_guard lock(shared->mutex);
  if (shared->context && shared->trust_file == trust_file && shared->trust_dir == trust_dir) return shared->context;
  auto made = make_tls_client_context();
  if (!made) return std::unexpected(std::move(made.error()));
  shared->context = std::make_shared<asio::ssl::context>(std::move(*made));
  shared->trust_file = std::move(trust_file);
  shared->trust_dir = std::move(trust_dir);
  return shared->context;
}

NetworkError time_limit_error(std::string_view step) {
  return NetworkError{fmt::format("gave up {}: the time limit was reached", step)};
}

std::unexpected<NetworkError> failure(std::string_view step, const boost::system::error_code& error) {
  if (error == boost::beast::error::timeout) return std::unexpected(time_limit_error(step));
  return std::unexpected(NetworkError{fmt::format("{} failed: {}", step, error.message()),
                                      error == boost::asio::error::operation_aborted});
}

namespace {

using Results = asio::ip::tcp::resolver::results_type;
using ResolveChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Results)>;

asio::awaitable<void> resolve_into(std::shared_ptr<ResolveChannel> channel, std::string host, std::uint16_t port) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [error, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                          asio::ip::resolver_base::numeric_service,
                                                          asio::as_tuple(asio::use_awaitable));
  channel->try_send(error, std::move(results));
}

}  // namespace

asio::awaitable<std::expected<Results, NetworkError>> resolve_host(const std::string& host, std::uint16_t port,
                                                                   Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ResolveChannel>(executor, 1);
  asio::co_spawn(executor, resolve_into(channel, host, port), asio::detached);
  asio::steady_timer timer(executor, deadline);
  auto outcome = co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::unexpected(time_limit_error("resolving the host name"));
  auto [error, results] = std::get<0>(std::move(outcome));
  if (error) co_return std::unexpected(NetworkError{"cannot resolve " + host + ": " + error.message()});
  if (results.empty()) co_return std::unexpected(NetworkError{"cannot resolve " + host + ": no address"});
  co_return std::move(results);
}

}  // namespace detail

}  // namespace quorvel
