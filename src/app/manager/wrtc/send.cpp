#include "app/manager/wrtc/send.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <variant>

#include "app/manager/wrtc/peer_limits.hpp"
#include "app/manager/ws/server_request.hpp"
#include "platform/linux/memory.hpp"
#include "platform/linux/runtime.hpp"
#include "platform/linux/wrtc_send_order.hpp"

namespace quorvel {

namespace {

enum class Queued { Done, Relay };

// Lanes of the connection's sending order (platform/linux/wrtc_send_order):
// a whole message goes in lane 0, ahead of the parts of long ones, and the
// parts of each long message in a lane of its own, the lanes taking turns.
// Only messages that must arrive in the order they were sent share a lane.
// A chat's pieces and its answer are such a stream, and a piece is as long
// as the model server makes it, so it may be split: they all go in one
// lane. Terminal output needs none: its chunks are never split (a read of
// kReadChunkBytes), so lane 0 keeps their order.
constexpr std::uint64_t kChatLane = 1;

std::uint64_t split_message_lane(std::uint16_t message_id) { return (std::uint64_t{1} << 16) | message_id; }

// The lane of a stream that `message` belongs to, if any.
std::optional<std::uint64_t> stream_lane(const PeerMessage& message) {
  if (const auto* response = std::get_if<PeerMessage::Response>(&message.value)) {
    if (std::holds_alternative<PeerResponse::LLMSendMessage>(response->response.value)) return kChatLane;
  } else if (const auto* notification = std::get_if<PeerMessage::Notification>(&message.value)) {
    if (std::holds_alternative<PeerNotification::LLMRealTimeSendMessage>(notification->notification.value)) {
      return kChatLane;
    }
  }
  return std::nullopt;
}

// The lane of a whole message, and of the parts of a split one.
std::uint64_t whole_lane(const std::optional<std::uint64_t>& stream) { return stream.value_or(kWrtcExpressLane); }
std::uint64_t parts_lane(const std::optional<std::uint64_t>& stream, std::uint16_t message_id) {
  return stream.value_or(split_message_lane(message_id));
}

// One queuing step under the record's write lock.
Queued queue_on_channel(WrtcManager& registry, std::uint64_t peer_id, std::span<const std::uint8_t> bytes,
                        std::uint64_t lane, bool skip_when_gone) {
  std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id);
  if (!record) return skip_when_gone ? Queued::Done : Queued::Relay;
  const DateTime now = registry_now(registry);
  return record->update([&record, bytes, lane, now](WrtcConnection::Guarded& guarded) {
    if (guarded.state != WrtcConnectionState::Connected) return Queued::Relay;
    if (!send_channel_bytes(record->platform.commands, bytes, lane)) return Queued::Relay;
    guarded.last_sent = now;
    return Queued::Done;
  });
}

bool relay_encoded(WrtcManager& registry, std::uint64_t peer_id, Bytes payload) {
  if (registry.relay) return registry.relay(peer_id, std::move(payload));
  return !send_server_request(ServerRequest{ServerRequest::RelayToDevice{peer_id, std::move(payload)}});
}

// The next split-message id of the connection, or none when it has gone.
std::optional<std::uint16_t> next_multipart_id(WrtcManager& registry, std::uint64_t peer_id) {
  std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id);
  if (!record) return std::nullopt;
  return record->update([](WrtcConnection::Guarded& guarded) { return ++guarded.multipart_counter; });
}

// Part `index` (from 1) of `encoded`, encoded as a message of its own.
Bytes encoded_part(const Bytes& encoded, std::uint16_t message_id, std::size_t index, std::size_t part_count) {
  const std::size_t offset = (index - 1) * kMultipartChunkSize;
  const std::size_t length = std::min(kMultipartChunkSize, encoded.size() - offset);
  PeerMessage part{MultipartPart{message_id, static_cast<std::uint16_t>(index), static_cast<std::uint16_t>(part_count),
                                 Bytes(encoded.begin() + static_cast<std::ptrdiff_t>(offset),
                                       encoded.begin() + static_cast<std::ptrdiff_t>(offset + length))}};
  return encode_peer_message(part);
}

bool connected(const WrtcManager& registry, std::uint64_t peer_id) {
  std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id);
  if (!record) return false;
  return record->state() == WrtcConnectionState::Connected;
}

}  // namespace

std::size_t multipart_part_count(std::size_t length) {
  return (length + kMultipartChunkSize - 1) / kMultipartChunkSize;
}

DateTime registry_now(const WrtcManager& registry) { return registry.clock ? registry.clock() : DateTime::now(); }

bool relay_to_peer(WrtcManager& registry, const PeerMessage& message, std::uint64_t peer_id) {
  return relay_encoded(registry, peer_id, encode_peer_message(message));
}

bool send_to_peer(WrtcManager& registry, const PeerMessage& message, std::uint64_t peer_id) {
  {
    std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id);
    if (!record) return relay_to_peer(registry, message, peer_id);
    if (record->state() != WrtcConnectionState::Connected) return relay_to_peer(registry, message, peer_id);
  }

  const std::optional<std::uint64_t> stream = stream_lane(message);
  Bytes encoded = encode_peer_message(message);
  if (encoded.size() <= kMultipartThreshold) {
    if (queue_on_channel(registry, peer_id, encoded, whole_lane(stream), false) == Queued::Relay) {
      return relay_to_peer(registry, message, peer_id);
    }
    return false;
  }

  const std::size_t part_count = multipart_part_count(encoded.size());
  // Indices beyond 16 bits would wrap and the peer would put the message
  // together wrong.
  if (part_count > kMaxMultipartParts) return true;

  std::optional<std::uint16_t> message_id = next_multipart_id(registry, peer_id);
  if (!message_id) return relay_to_peer(registry, message, peer_id);

  for (std::size_t index = 1; index <= part_count; ++index) {
    Bytes part_bytes = encoded_part(encoded, *message_id, index, part_count);
    if (queue_on_channel(registry, peer_id, part_bytes, parts_lane(stream, *message_id), true) ==
        Queued::Relay) {
      return relay_to_peer(registry, message, peer_id);
    }
  }
  return false;
}

// Only a look at the queue is kept across the wait, never the record, whose
// shell sessions must end with the connection.
boost::asio::awaitable<void> wait_for_channel_room(const WrtcManager& registry, std::uint64_t peer_id,
                                                   std::size_t limit) {
  WrtcQueueRoom room;
  {
    std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id);
    if (!record) co_return;
    room = record->platform.commands.room();
  }
  co_await room.wait_until_at_most(limit);
}

boost::asio::awaitable<bool> send_to_peer_paced(WrtcManager& registry, PeerMessage message, std::uint64_t peer_id) {
  // The relayed form is the same encoding, so one encoded copy serves both
  // paths and the message itself can go at once.
  const std::optional<std::uint64_t> stream = stream_lane(message);
  Bytes encoded = encode_peer_message(message);
  message = PeerMessage{};
  const std::size_t length = encoded.size();
  bool failed = false;
  if (!connected(registry, peer_id)) {
    failed = relay_encoded(registry, peer_id, std::move(encoded));
  } else if (length <= kMultipartThreshold) {
    co_await wait_for_channel_room(registry, peer_id);
    if (queue_on_channel(registry, peer_id, encoded, whole_lane(stream), false) == Queued::Relay) {
      failed = relay_encoded(registry, peer_id, std::move(encoded));
    }
  } else if (const std::size_t part_count = multipart_part_count(length); part_count > kMaxMultipartParts) {
    failed = true;
  } else {
    std::optional<std::uint16_t> message_id = next_multipart_id(registry, peer_id);
    bool relay = !message_id;
    for (std::size_t index = 1; !relay && index <= part_count; ++index) {
      co_await wait_for_channel_room(registry, peer_id);
      Bytes part_bytes = encoded_part(encoded, *message_id, index, part_count);
      relay = queue_on_channel(registry, peer_id, part_bytes, parts_lane(stream, *message_id), true) ==
              Queued::Relay;
    }
    if (relay) failed = relay_encoded(registry, peer_id, std::move(encoded));
  }
  encoded = Bytes{};
  if (length >= kReleaseMemoryAfterBytes) {
    // Once its parts have left the queue: their buffers are freed by then.
    co_await wait_for_channel_room(registry, peer_id, 0);
    co_await run_blocking([] { release_free_memory(); });
  }
  co_return failed;
}

}  // namespace quorvel
