#include "app/manager/ws/server_message.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "app/app/app.hpp"
#include "app/manager/ws/ws_message.hpp"

namespace quorvel {

namespace {

boost::asio::awaitable<void> handle_response(ResponseEnvelope envelope) {
  if (auto* info = std::get_if<AccountInfo>(&envelope.response.value)) {
    app().set_account_info(std::move(*info));
  } else if (auto* update = std::get_if<ServerResponse::AccountTokenUpdate>(&envelope.response.value)) {
    // Only the token in memory changes: the next start uses the stored one.
    if (auto* fresh = std::get_if<TokenUpdate::NewToken>(&update->token.value)) {
      app().set_account_token(std::move(fresh->token));
    }
  }
  co_return;
}

}  // namespace

Bytes encode_pong_frame() {
  WsMessage pong{WsMessage::Pong{}};
  return encode_ws_messages(std::span<const WsMessage>(&pong, 1));
}

boost::asio::awaitable<void> handle_server_message(Bytes frame, WsClientState& state) {
  state.set_last_received(DateTime::now());
  auto message = decode_ws_message(frame);
  if (!message) {
    fmt::print(stderr, "Failed to parse ws message\n");
    co_return;
  }
  if (std::holds_alternative<WsMessage::Ping>(message->value)) {
    state.set_last_sent(DateTime::now());
    state.send_bytes(encode_pong_frame());
  } else if (auto* response = std::get_if<WsMessage::Response>(&message->value)) {
    co_await handle_response(std::move(*response));
  }
}

}  // namespace quorvel
