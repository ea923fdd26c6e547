#pragma once
// The keepalive of each registered connection: a Ping when the data channel
// has been quiet too long, and a connection given up when what was last
// sent and last received lie too far apart.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/manager/wrtc/peer_limits.hpp"
#include "app/manager/wrtc/registry.hpp"
#include "encoding/date_time.hpp"
#include "platform/linux/timer.hpp"

namespace quorvel {

inline constexpr std::chrono::seconds kKeepaliveInterval{5};
inline constexpr std::chrono::seconds kPingAfterIdle{30};
inline constexpr std::chrono::seconds kDeadAfterGap{120};

enum class KeepaliveAction : std::uint8_t { Nothing, Ping, Dead };

// What one step does for a connected record with these stamps at `now`.
// Longer than the limits means strictly longer: a gap of exactly 120 s or
// an idle time of exactly 30 s does not count.
KeepaliveAction keepalive_action(std::optional<DateTime> last_sent, std::optional<DateTime> last_received,
                                 DateTime now);

// One keepalive step for the peer. A connection declared dead, or one whose
// channel has not opened `kConnectionOpenTime` after it was registered
// (an offer unanswered or lost, an answer whose offerer went), is also
// closed and its record removed, and the device list asked for, so that the
// peer is offered a connection again if it is still there.
boost::asio::awaitable<void> keepalive_peer(WrtcManager& registry, std::uint64_t peer_id);

// Starts the peer's keepalive timer on the current runtime.
TaskHandle start_keepalive_timer(WrtcManager& registry, std::uint64_t peer_id);

}  // namespace quorvel
