#pragma once
// Sending one message to another device of the account: over its data
// channel while the connection is up, split into parts when long, and
// otherwise whole through the signalling server's relay.

#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "app/manager/wrtc/peer_limits.hpp"
#include "app/manager/wrtc/peer_message.hpp"
#include "app/manager/wrtc/registry.hpp"

namespace quorvel {

// An encoded message longer than this is split; one of exactly this length
// is not.
inline constexpr std::size_t kMultipartThreshold = 16384;
// The most data one part carries.
inline constexpr std::size_t kMultipartChunkSize = 1200;
// Part indices are 16-bit: a message needing more parts cannot go over the
// channel.
inline constexpr std::size_t kMaxMultipartParts = 65535;

// The number of parts an encoded message of `length` bytes goes in.
std::size_t multipart_part_count(std::size_t length);

// The registry's clock: the current UTC time unless a test set its own.
DateTime registry_now(const WrtcManager& registry);

// Hands `message` over for `peer_id` and returns at once. The result is a
// failure flag: true when nothing took the message (the relay had no
// signalling connection, or the message is too long for the channel's
// parts); false says nothing about delivery. Every queuing step to the
// channel checks again that the connection is up; when it is not, or the
// channel refuses, the whole message goes through the relay.
bool send_to_peer(WrtcManager& registry, const PeerMessage& message, std::uint64_t peer_id);

// The relay path alone.
bool relay_to_peer(WrtcManager& registry, const PeerMessage& message, std::uint64_t peer_id);

// `send_to_peer` for the senders of much data (answers, terminal output):
// before each message or part goes to the data channel it waits while the
// connection's queue towards the stack holds more than
// kMaxQueuedChannelBytes, so a device that reads slowly slows its sender
// down. The message is freed once encoded, so that only the encoded copy
// stays; after a large one the freed memory goes back to the system. The
// result is `send_to_peer`'s flag.
boost::asio::awaitable<bool> send_to_peer_paced(WrtcManager& registry, PeerMessage message, std::uint64_t peer_id);

// Waits while the peer's queue towards the stack holds more than `limit`
// bytes; at once when the peer has no connection.
boost::asio::awaitable<void> wait_for_channel_room(const WrtcManager& registry, std::uint64_t peer_id,
                                                   std::size_t limit = kMaxQueuedChannelBytes);

}  // namespace quorvel
