#pragma once
// The signalling heartbeat's decision at each tick, from the times of the
// last message sent to the server and the last one received from it.

#include <chrono>
#include <cstdint>
#include <optional>

#include "encoding/date_time.hpp"

namespace quorvel {

// How often the heartbeat looks at the connection.
inline constexpr std::chrono::seconds kHeartbeatPeriod{15};
// Quiet for longer than this in both directions: tell the server we are here.
inline constexpr std::chrono::seconds kHeartbeatIdle{15};
// The server silent for longer than this after we sent something: give up.
inline constexpr std::chrono::seconds kHeartbeatSilence{30};

enum class HeartbeatAction : std::uint8_t {
  Nothing = 0,
  SendHeartbeat = 1,
  RequestClose = 2,
};

// The action for one tick; all limits are strict (exactly 15 s or 30 s does
// not count). Only a server that stays silent after being sent something is
// given up on: a server that talks while this side is quiet is healthy, so a
// received time far after the sent one never closes the connection.
//
//   nothing sent, nothing received    send a heartbeat
//   only received                     nothing
//   only sent                         close if sent more than 30 s ago
//   both                              close if sent more than 30 s after the
//                                     last received; else heartbeat if the
//                                     later is more than 15 s old
HeartbeatAction heartbeat_action(std::optional<DateTime> last_sent, std::optional<DateTime> last_received,
                                 DateTime now);

}  // namespace quorvel
