#include "app/manager/ws/heartbeat.hpp"

#include <algorithm>

namespace quorvel {

HeartbeatAction heartbeat_action(std::optional<DateTime> last_sent, std::optional<DateTime> last_received,
                                 DateTime now) {
  if (!last_sent) return last_received ? HeartbeatAction::Nothing : HeartbeatAction::SendHeartbeat;
  if (!last_received) {
    return now - *last_sent > kHeartbeatSilence ? HeartbeatAction::RequestClose : HeartbeatAction::Nothing;
  }
  if (*last_sent - *last_received > kHeartbeatSilence) return HeartbeatAction::RequestClose;
  const DateTime& latest = std::max(*last_sent, *last_received);
  return now - latest > kHeartbeatIdle ? HeartbeatAction::SendHeartbeat : HeartbeatAction::Nothing;
}

}  // namespace quorvel
