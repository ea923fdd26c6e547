#pragma once
// Every message that another device sends to this one, over its data
// channel or through the signalling relay: pings answered, split messages
// put together, requests served and answered, answers matched with the
// requests that wait for them, candidates handed to the connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"
#include "app/manager/wrtc/peer_limits.hpp"
#include "app/manager/wrtc/peer_message.hpp"
#include "app/manager/wrtc/registry.hpp"

namespace quorvel {

// Adds `part` to one path's buffers of a record (the record's lock held by
// the caller) and returns the message it completes, if any. A part whose
// index lies outside 1..its count, or beyond the count of its message's
// first part, is dropped, and so is an index already received. Buffers idle
// for too long go first; beyond the bounds (`kMaxMultipartBuffers`,
// `kMaxMultipartBytes`, `kMaxMultipartHeldParts`) the least recently changed
// ones make room.
std::optional<PeerMessage> add_multipart_part(MultipartBuffers& buffers, MultipartPart part, DateTime now);

// Handles one message from `peer_id` to its end, including whatever it
// leads to here (the request's answer, the reassembled message).
boost::asio::awaitable<void> handle_peer_message(App& app, WrtcManager& registry, std::uint64_t peer_id,
                                                 PeerMessage message, bool relayed);

// Decodes one data-channel message and handles it; bytes that do not decode
// are dropped.
boost::asio::awaitable<void> channel_message_task(App& app, WrtcManager& registry, std::uint64_t peer_id,
                                                  Bytes bytes);

// The same for a message relayed by the signalling server.
boost::asio::awaitable<void> relayed_message_task(App& app, WrtcManager& registry, std::uint64_t peer_id,
                                                  Bytes bytes);

}  // namespace quorvel
