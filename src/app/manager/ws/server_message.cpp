#include "app/manager/ws/server_message.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "app/app/app.hpp"
#include "app/manager/wrtc/registry.hpp"
#include "app/manager/wrtc/terminal.hpp"
#include "app/manager/ws/block_sync.hpp"
#include "app/manager/ws/pairing_refresh.hpp"
#include "app/manager/ws/peer_links.hpp"
#include "app/manager/ws/server_request.hpp"
#include "platform/linux/fileio.hpp"
#include "platform/linux/runtime.hpp"
#include "protocol/ws_message.hpp"
#include "storage/block.hpp"

namespace quorvel {

namespace {

boost::asio::awaitable<void> handle_relay(WsMessage::Relay relay) {
  PeerLinks links = peer_links();
  if (links.relayed_message) co_await links.relayed_message(relay.device_id, std::move(relay.payload));
}

boost::asio::awaitable<void> handle_devices(App& app, std::vector<DeviceRecord> devices) {
  PeerLinks links = peer_links();
  for (const DeviceRecord& record : devices) {
    // Asked afresh for each record: an earlier offer may have connected.
    std::vector<std::uint64_t> connected = links.connected_peer_ids ? links.connected_peer_ids() : std::vector<std::uint64_t>{};
    if (!should_offer_connection(record, connected)) continue;
    if (links.initiate_connection) co_await links.initiate_connection(record.device_id);
  }
  co_await refresh_device_pairings(app);
}

bool missing_file(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

}  // namespace

std::optional<std::string> sign_out_now(App& app) {
  // Marked before the lock is waited for: a writer that holds the data
  // folder for long (a scan) stops at its next file instead of going on
  // writing, and a writer that comes now writes nothing. A sign-out that
  // stops half-way also keeps every later write from listing removed blocks
  // in a new head file.
  app.mark_signed_out();
  auto lock = app.lock_data_folder_for_sign_out();
  for (const Block& block : select_blocks(app.connection(), BlockFilter::All)) {
    if (block.is_local_reference() || block.is_remote_reference()) continue;
    auto removed = remove_block_file(block.id);
    if (!removed && !missing_file(removed.error())) {
      return fmt::format("[block] failed to delete sign out block: {}", removed.error().message());
    }
  }
  auto removed = remove_block_file(0);
  if (!removed && !missing_file(removed.error())) {
    return fmt::format("Failed to delete block during sign out.: {}", removed.error().message());
  }
  return std::nullopt;
}

Bytes encode_pong_frame() {
  WsMessage pong{WsMessage::Pong{}};
  return encode_ws_messages(std::span<const WsMessage>(&pong, 1));
}

boost::asio::awaitable<void> handle_response(ResponseEnvelope envelope, WsClientState& state) {
  App& current = app();
  ServerResponse& response = envelope.response;
  if (auto* info = std::get_if<AccountInfo>(&response.value)) {
    // The answer to a question that a later one has followed (the one sent
    // when the connection opened, say, with a grant asked for since) would
    // pass for the later answer: only the latest counts, and what the
    // server sends of its own accord.
    const std::uint16_t latest = state.account_info_question.load();
    if (envelope.request_id == 0 || latest == 0 || envelope.request_id == latest) {
      current.set_account_info(std::move(*info));
    }
  } else if (auto* data = std::get_if<ServerResponse::BlockData>(&response.value)) {
    co_await handle_block_data(current, envelope.request_id, std::move(*data));
  } else if (auto* requests = std::get_if<ServerResponse::BlockRequests>(&response.value)) {
    co_await handle_block_requests(current, std::move(requests->orders), state);
  } else if (auto* update = std::get_if<ServerResponse::AccountTokenUpdate>(&response.value)) {
    if (auto* fresh = std::get_if<TokenUpdate::NewToken>(&update->token.value)) {
      // Only the token in memory changes: the next start uses the stored one.
      current.set_account_token(std::move(fresh->token));
    } else if (std::holds_alternative<TokenUpdate::SignOut>(update->token.value)) {
      App* target = &current;
      std::optional<std::string> failure = co_await run_blocking([target] { return sign_out_now(*target); });
      if (failure) fmt::print(stderr, "{}\n", *failure);
    }
  } else if (auto* devices = std::get_if<ServerResponse::Devices>(&response.value)) {
    const bool asked_only_to_know = take_device_list_answer(envelope.request_id);
    std::vector<std::uint64_t> device_ids;
    for (const DeviceRecord& record : devices->devices) device_ids.push_back(record.device_id);
    current.set_account_device_ids(std::move(device_ids));
    // A device that has left the account keeps no shell here.
    end_terminal_sessions_of_unlisted_devices(current, wrtc_manager());
    if (asked_only_to_know) {
      // The devices listed were there before this one and have been told of
      // it: they offer, and an offer from here too would cross theirs.
      co_await refresh_device_pairings(current);
    } else {
      co_await handle_devices(current, std::move(devices->devices));
    }
  }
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
  } else if (auto* relay = std::get_if<WsMessage::Relay>(&message->value)) {
    co_await handle_relay(std::move(*relay));
  } else if (auto* response = std::get_if<WsMessage::Response>(&message->value)) {
    co_await handle_response(std::move(*response), state);
  }
}

}  // namespace quorvel
