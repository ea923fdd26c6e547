#include "app/config.hpp"

#include <charconv>

#include "app/config_values.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {

std::string_view server_host() { return QUORVEL_CONFIG_SERVER_HOST; }

ServerAddress parse_server_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(text), 443};
  std::string_view digits = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || port == 0 ||
      port > 65535) {
    fatal("[config] server host has an invalid port: " + std::string(text));
  }
  return {std::string(text.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

ServerAddress server_address() { return parse_server_address(server_host()); }

std::string_view llm_server() { return QUORVEL_CONFIG_LLM_SERVER; }

ServerAddress llm_server_address() { return parse_server_address(llm_server()); }

std::vector<std::string> split_stun_servers(std::string_view text) {
  std::vector<std::string> urls;
  while (!text.empty()) {
    auto semicolon = text.find(';');
    std::string_view entry = text.substr(0, semicolon);
    if (!entry.empty()) urls.emplace_back(entry);
    if (semicolon == std::string_view::npos) break;
    text.remove_prefix(semicolon + 1);
  }
  return urls;
}

std::vector<std::string> stun_server_urls() { return split_stun_servers(QUORVEL_CONFIG_STUN_SERVERS); }

bool webrtc_loopback_only() { return QUORVEL_CONFIG_WEBRTC_LOOPBACK_ONLY; }

}  // namespace quorvel
