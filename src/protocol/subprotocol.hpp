#pragma once
// The value that carries the credential token to the signalling server: the
// WebSocket subprotocol header is the one header a WebSocket upgrade lets the
// client choose freely.

#include <string>
#include <string_view>

#include "encoding/compact.hpp"

namespace quorvel {

inline constexpr std::string_view kSubprotocolPrefix = "base64.bearer.authorization.";

// Standard base64 (A-Z, a-z, 0-9, "+", "/"), padded with "=" to a multiple
// of four characters.
std::string base64_encode(ByteView bytes);

// Every byte other than A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes "%" and
// two uppercase hexadecimal digits.
std::string percent_encode(std::string_view text);

// The prefix and the token in base64, the whole percent-encoded.
std::string signalling_subprotocol(ByteView account_token);

// "wss://" + host + "/websocket", the host optionally with ":port".
std::string signalling_url(std::string_view host);

}  // namespace quorvel
