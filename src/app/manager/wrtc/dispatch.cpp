#include "app/manager/wrtc/dispatch.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <cstdio>

#include <fmt/format.h>

#include "app/manager/wrtc/ice_exchange.hpp"
#include "app/manager/wrtc/request_handler.hpp"
#include "app/manager/wrtc/response_handler.hpp"
#include "app/manager/wrtc/send.hpp"
#include "platform/linux/line_limit.hpp"

namespace quorvel {

namespace {

static_assert(kMaxMultipartHeldParts * kMultipartChunkSize >= kMaxMultipartBytes,
              "full parts must be able to fill the byte bound");

bool idle_too_long(const MultipartBuffer& buffer, DateTime now) {
  return now - buffer.last_change > kMultipartIdleTime;
}

void erase_buffer(MultipartBuffers& buffers, std::unordered_map<std::uint16_t, MultipartBuffer>::iterator at) {
  buffers.bytes -= at->second.bytes;
  buffers.parts -= at->second.parts.size();
  buffers.by_id.erase(at);
}

// Drops the least recently changed buffer other than `keep`; false when
// there is none.
bool evict_oldest(MultipartBuffers& buffers, std::uint16_t keep) {
  auto oldest = buffers.by_id.end();
  for (auto it = buffers.by_id.begin(); it != buffers.by_id.end(); ++it) {
    if (it->first == keep) continue;
    if (oldest == buffers.by_id.end() || it->second.last_change < oldest->second.last_change) oldest = it;
  }
  if (oldest == buffers.by_id.end()) return false;
  erase_buffer(buffers, oldest);
  return true;
}

bool over_bounds(const MultipartBuffers& buffers, std::size_t more_bytes) {
  return buffers.bytes + more_bytes > kMaxMultipartBytes || buffers.parts + 1 > kMaxMultipartHeldParts;
}

// Lines that a peer can make by the thousand.
LineLimit nested_part_lines;

}  // namespace

std::optional<PeerMessage> add_multipart_part(MultipartBuffers& buffers, MultipartPart part, DateTime now) {
  if (part.part_count == 0 || part.part_index == 0 || part.part_index > part.part_count) return std::nullopt;
  if (part.data.size() > kMaxMultipartBytes) return std::nullopt;

  for (auto it = buffers.by_id.begin(); it != buffers.by_id.end();) {
    auto next = std::next(it);
    if (idle_too_long(it->second, now)) erase_buffer(buffers, it);
    it = next;
  }

  const std::uint16_t id = part.message_id;
  auto found = buffers.by_id.find(id);
  if (found != buffers.by_id.end()) {
    const MultipartBuffer& buffer = found->second;
    if (part.part_index > buffer.held.size() || buffer.held[part.part_index - 1]) return std::nullopt;
  } else {
    while (buffers.by_id.size() >= kMaxMultipartBuffers && evict_oldest(buffers, id)) {
    }
  }
  while (over_bounds(buffers, part.data.size()) && evict_oldest(buffers, id)) {
  }
  if (over_bounds(buffers, part.data.size())) return std::nullopt;

  MultipartBuffer& buffer = buffers.by_id[id];
  if (buffer.held.empty()) buffer.held.assign(part.part_count, false);
  buffer.held[part.part_index - 1] = true;
  buffer.bytes += part.data.size();
  buffer.last_change = now;
  buffer.parts.push_back(std::move(part));
  buffers.bytes += buffer.parts.back().data.size();
  ++buffers.parts;

  if (buffer.parts.size() != buffer.held.size()) return std::nullopt;

  std::vector<MultipartPart> parts = std::move(buffer.parts);
  buffers.bytes -= buffer.bytes;
  buffers.parts -= parts.size();
  buffers.by_id.erase(id);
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
      const DateTime now = registry_now(registry);
      record->update([now](WrtcConnection::Guarded& guarded) {
        if (guarded.state == WrtcConnectionState::Connected) guarded.last_received = now;
      });
    }
  }

  if (std::holds_alternative<PeerMessage::Ping>(message.value)) {
    (void)send_to_peer(registry, PeerMessage{PeerMessage::Pong{}}, peer_id);
  } else if (auto* part = std::get_if<PeerMessage::Multipart>(&message.value)) {
    std::optional<PeerMessage> completed;
    if (std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id)) {
      const DateTime now = registry_now(registry);
      completed = record->update([relayed, part, now](WrtcConnection::Guarded& guarded) -> std::optional<PeerMessage> {
        if (guarded.state != WrtcConnectionState::Connected) return std::nullopt;
        MultipartBuffers& buffers = relayed ? guarded.relayed_multipart_buffers : guarded.multipart_buffers;
        return add_multipart_part(buffers, std::move(*part), now);
      });
    }
    if (completed && std::holds_alternative<PeerMessage::Multipart>(completed->value)) {
      // A device splits only whole messages, never a part: parts nested in
      // parts would each be copied and handled again, level after level.
      if (std::optional<std::string> note = nested_part_lines.admit()) {
        fmt::print(stderr, "[wrtc] dropped a split message from device {} that holds a part of another{}\n", peer_id,
                   *note);
      }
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
