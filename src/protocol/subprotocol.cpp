#include "protocol/subprotocol.hpp"

#include <algorithm>

#include <openssl/evp.h>

#include "platform/shared/fatal.hpp"

namespace quorvel {

std::string base64_encode(ByteView bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return text;
  // EVP_EncodeBlock takes an int length, so long input goes in whole groups
  // of three bytes at a time.
  constexpr std::size_t kChunk = 3 * 256 * 1024;
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
    std::size_t length = std::min(kChunk, bytes.size() - offset);
    int produced = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written), bytes.data() + offset,
                                   static_cast<int>(length));
    if (produced < 0) fatal("[ws] base64 encoding failed");
    written += static_cast<std::size_t>(produced);
  }
  // Each piece ends with a NUL: the next piece overwrites it, and the last
  // one falls on the string's own terminator.
  if (written != text.size()) fatal("[ws] base64 encoding has an unexpected length");
  return text;
}

std::string percent_encode(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0f]);
    }
  }
  return encoded;
}

std::string signalling_subprotocol(ByteView account_token) {
  std::string value(kSubprotocolPrefix);
  value += base64_encode(account_token);
  return percent_encode(value);
}

std::string signalling_url(std::string_view host) {
  std::string url = "wss://";
  url += host;
  url += "/websocket";
  return url;
}

}  // namespace quorvel
