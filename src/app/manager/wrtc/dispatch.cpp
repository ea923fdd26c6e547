#include "app/manager/wrtc/dispatch.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "app/manager/wrtc/ice_exchange.hpp"
#include "app/manager/wrtc/request_handler.hpp"
#include "app/manager/wrtc/response_handler.hpp"
#include "app/manager/wrtc/send.hpp"

namespace quorvel {

namespace {

bool idle_too_long(const MultipartBuffer& buffer, DateTime now) {
  return now.seconds - buffer.last_change.seconds > kMultipartIdleSeconds;
}

// Drops the least recently changed buffer other than `keep`; false when
// there is none.
bool evict_oldest(WrtcConnection& record, std::uint16_t keep) {
  auto oldest = record.multipart_buffers.end();
  for (auto it = record.multipart_buffers.begin(); it != record.multipart_buffers.end(); ++it) {
    if (it->first == keep) continue;
    if (oldest == record.multipart_buffers.end() || it->second.last_change < oldest->second.last_change) oldest = it;
  }
  if (oldest == record.multipart_buffers.end()) return false;
  record.multipart_buffers.erase(oldest);
  return true;
}

std::size_t buffered_bytes(const WrtcConnection& record) {
  std::size_t total = 0;
  for (const auto& [id, buffer] : record.multipart_buffers) total += buffer.bytes;
  return total;
}

}  // namespace

std::optional<PeerMessage> add_multipart_part(WrtcConnection& record, MultipartPart part, DateTime now) {
  if (part.part_count == 0 || part.part_index == 0 || part.part_index > part.part_count) return std::nullopt;
  if (part.data.size() > kMaxMultipartBytes) return std::nullopt;

  std::erase_if(record.multipart_buffers, [&](const auto& entry) { return idle_too_long(entry.second, now); });

  const std::uint16_t id = part.message_id;
  auto found = record.multipart_buffers.find(id);
  if (found != record.multipart_buffers.end()) {
    const MultipartBuffer& buffer = found->second;
    if (part.part_index > buffer.parts.front().part_count) return std::nullopt;
    bool seen = std::any_of(buffer.parts.begin(), buffer.parts.end(),
                            [&](const MultipartPart& held) { return held.part_index == part.part_index; });
    if (seen) return std::nullopt;
  } else {
    while (record.multipart_buffers.size() >= kMaxMultipartBuffers && evict_oldest(record, id)) {
    }
  }
  std::size_t total = buffered_bytes(record);
  while (total + part.data.size() > kMaxMultipartBytes && evict_oldest(record, id)) total = buffered_bytes(record);
  if (total + part.data.size() > kMaxMultipartBytes) return std::nullopt;

  MultipartBuffer& buffer = record.multipart_buffers[id];
  buffer.bytes += part.data.size();
  buffer.last_change = now;
  buffer.parts.push_back(std::move(part));

  const std::size_t expected = buffer.parts.front().part_count;
  if (buffer.parts.size() != expected) return std::nullopt;

  std::vector<MultipartPart> parts = std::move(buffer.parts);
  record.multipart_buffers.erase(id);
  std::stable_sort(parts.begin(), parts.end(),
                   [](const MultipartPart& a, const MultipartPart& b) { return a.part_index < b.part_index; });
  Bytes whole;
  std::size_t size = 0;
  for (const MultipartPart& held : parts) size += held.data.size();
  whole.reserve(size);
  for (const MultipartPart& held : parts) whole.insert(whole.end(), held.data.begin(), held.data.end());
  auto decoded = decode_peer_message(whole);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

boost::asio::awaitable<void> handle_peer_message(App& app, WrtcManager& registry, std::uint64_t peer_id,
                                                 PeerMessage message, bool relayed) {
  if (!relayed) {
    if (std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id)) {
      std::unique_lock guard(record->lock);
      if (record->state == WrtcConnectionState::Connected) record->last_received = registry_now(registry);
    }
  }

  if (std::holds_alternative<PeerMessage::Ping>(message.value)) {
    (void)send_to_peer(registry, PeerMessage{PeerMessage::Pong{}}, peer_id);
  } else if (auto* part = std::get_if<PeerMessage::Multipart>(&message.value)) {
    std::optional<PeerMessage> completed;
    if (std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id)) {
      std::unique_lock guard(record->lock);
      if (record->state == WrtcConnectionState::Connected) {
        completed = add_multipart_part(*record, std::move(*part), registry_now(registry));
      }
    }
    if (completed && std::holds_alternative<PeerMessage::Multipart>(completed->value)) {
      // A device splits only whole messages, never a part: parts nested in
      // parts would each be copied and handled again, level after level.
      fmt::print(stderr, "[wrtc] dropped a split message from device {} that holds a part of another\n", peer_id);
    } else if (completed) {
      co_await handle_peer_message(app, registry, peer_id, std::move(*completed), relayed);
    }
  } else if (auto* request = std::get_if<PeerMessage::Request>(&message.value)) {
    const std::uint16_t request_id = request->request_id;
    std::optional<PeerResponse> answer =
        co_await handle_peer_request(app, registry, peer_id, request_id, std::move(request->request), relayed);
    if (answer) {
      // Answers can be large: they wait for room in the connection's queue.
      // Named, not a temporary beside the co_await: g++ 12 destroys such
      // temporaries twice.
      PeerMessage message{PeerMessage::Response{request_id, std::move(*answer)}};
      answer.reset();
      (void)co_await send_to_peer_paced(registry, std::move(message), peer_id);
    }
  } else if (auto* response = std::get_if<PeerMessage::Response>(&message.value)) {
    // Any device can name any id: only the device the request went to may
    // answer it.
    if (app.take_pending_peer_request(peer_id, response->request_id)) {
      co_await handle_peer_response(app, registry, peer_id, response->request_id, std::move(response->response));
    }
  } else if (auto* notification = std::get_if<PeerMessage::Notification>(&message.value)) {
    apply_remote_ice_candidate(registry, peer_id, notification->notification);
  }
}

boost::asio::awaitable<void> channel_message_task(App& app, WrtcManager& registry, std::uint64_t peer_id,
                                                  Bytes bytes) {
  auto decoded = decode_peer_message(bytes);
  if (!decoded) co_return;
  co_await handle_peer_message(app, registry, peer_id, std::move(*decoded), false);
}

boost::asio::awaitable<void> relayed_message_task(App& app, WrtcManager& registry, std::uint64_t peer_id,
                                                  Bytes bytes) {
  auto decoded = decode_peer_message(bytes);
  if (!decoded) co_return;
  co_await handle_peer_message(app, registry, peer_id, std::move(*decoded), true);
}

}  // namespace quorvel
