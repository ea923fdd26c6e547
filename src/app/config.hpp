#pragma once
// Built-in values that decide where the program connects: the account and
// signalling server, the language-model server, the STUN servers and which interfaces WebRTC may use.
// They are fixed when the program is built.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The account and signalling server as configured: a host name, optionally
// followed by ":port".
std::string_view server_host();

struct ServerAddress {
  std::string host;
  std::uint16_t port = 443;
  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

// `text` split into host and port; the port is 443 when none is given. The
// build checks the configured value, so a bad port here is a programming error.
ServerAddress parse_server_address(std::string_view text);
ServerAddress server_address();

// The language-model server that peer chats are passed to, "host:port".
std::string_view llm_server();
ServerAddress llm_server_address();

// The ICE server URLs, in configured order; empty entries are dropped.
std::vector<std::string> split_stun_servers(std::string_view text);
std::vector<std::string> stun_server_urls();

// Whether WebRTC may use the loopback interface and nothing else.
bool webrtc_loopback_only();

}  // namespace quorvel
