#pragma once
// Opening a connection to another device by offer and answer: the offering
// side, the answering side, and what the offering side does with the answer
// or the refusal that comes back.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"
#include "app/manager/wrtc/peer_message.hpp"
#include "app/manager/wrtc/registry.hpp"

namespace quorvel {

// Why `initiate_connection` made no offer.
enum class InitiateFailure : std::uint8_t {
  // A record is registered for the peer already.
  AlreadyInitiating,
  // The peer is this device itself.
  OwnDevice,
  // The bound on connections not open yet is reached.
  TooManyOpening,
  // The stack made no connection.
  ConnectionFailed,
  // The connection made no offer, or could not take it as its own.
  OfferFailed,
  // The offer could not be sent.
  SendFailed,
};

struct InitiateError {
  InitiateFailure kind;
  // What the stack said, for a connection or an offer it did not make.
  std::string cause;
  friend bool operator==(const InitiateError&, const InitiateError&) = default;
};

// The failure as the connection layer words it, with its cause.
std::string to_string(const InitiateError& error);

// Two offers that cross in the relay meet within a round trip; this side's
// own offer older than this, still unanswered, was lost on its way and
// gives way to the peer's.
inline constexpr std::chrono::seconds kOfferMeetingTime{10};

// Makes a connection for the peer, registers it and sends its offer through
// the relay; the answer is not awaited here. Refused when any record is
// registered for the peer, when the peer is this device itself, or when the
// bound on connections not open yet is reached.
boost::asio::awaitable<std::expected<void, InitiateError>> initiate_connection(App& app, WrtcManager& registry,
                                                                               std::uint64_t peer_id);

// Answers a peer's offer: replaces any connection to the peer with a new one
// made from the offer and returns the answer to send back, or
// `WrtcHandshakeFailed` (also when the offer does not read as a session
// description, or when `kMaxOpeningConnections` connections, or
// `kMaxOpeningUnlistedConnections` to devices the account does not list,
// are being opened already). None, and nothing is sent back, when the offer
// meets this side's own offer, sent within `kOfferMeetingTime` and still
// waiting for its answer, and this side's wins (both devices offered at
// once: the other one answers instead), or
// when the offer is this side's own that came back (the device is this
// device itself).
boost::asio::awaitable<std::optional<PeerResponse>> answer_handshake(App& app, WrtcManager& registry,
                                                                     std::string offer, std::uint64_t peer_id);

// The answer to this side's offer: applied to the peer's connection while it
// still waits for one; a connection that cannot take it is given up.
boost::asio::awaitable<void> apply_handshake_answer(App& app, WrtcManager& registry, std::uint64_t peer_id,
                                                    PeerResponse::WrtcHandshake answer);

// The peer could not take this side's offer: the connection is given up
// when there is one, and otherwise a new offer is made.
boost::asio::awaitable<void> handle_handshake_failed(App& app, WrtcManager& registry, std::uint64_t peer_id);

}  // namespace quorvel
