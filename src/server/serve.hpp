#pragma once
// `quorvel-server serve`: the running service.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::server {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8443";

struct ListenAddress {
  std::string host;  // without brackets for an IPv6 literal
  std::uint16_t port = 0;
};

// "HOST:PORT", "[IPV6]:PORT"; the port 1 to 65535, or 0 for any free one.
std::expected<ListenAddress, std::string> parse_listen(std::string_view text);

struct ServeOptions {
  std::string listen{kDefaultListen};
  std::optional<std::string> certificate;
  std::optional<std::string> key;
  std::optional<std::string> state;
  std::vector<std::string> allow;
  std::optional<std::string> mail_command;
};

// Runs until SIGTERM or SIGINT; the process's exit status.
int run_serve(const ServeOptions& options);

}  // namespace quorvel::server
