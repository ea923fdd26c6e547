#pragma once
// Where the server's messages meet the peer connections. The peer-connection
// layer registers these at start-up; until it does, a relayed peer message is
// dropped and no connection is offered to a listed device.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "encoding/compact.hpp"
#include "protocol/ws_message.hpp"

namespace quorvel {

struct PeerLinks {
  // Decodes and dispatches one peer message relayed from `device_id`.
  std::function<boost::asio::awaitable<void>(std::uint64_t device_id, Bytes payload)> relayed_message;
  // The devices whose connection is open.
  std::function<std::vector<std::uint64_t>()> connected_peer_ids;
  // Offers a connection to a device; a failure is the peer layer's own.
  std::function<boost::asio::awaitable<void>(std::uint64_t device_id)> initiate_connection;
};

void set_peer_links(PeerLinks links);
PeerLinks peer_links();

// Whether a listed device should be offered a connection: available and not
// connected already.
bool should_offer_connection(const DeviceRecord& record, const std::vector<std::uint64_t>& connected);

}  // namespace quorvel
