#include "app/manager/ws/heartbeat.hpp"

#include <algorithm>
#include <limits>

namespace quorvel {

namespace {

// Whether `later` lies more than `limit` after `earlier`, to the nanosecond.
// Shifting `earlier` instead of subtracting keeps far-apart instants from
// overflowing.
bool more_than_after(const DateTime& earlier, const DateTime& later, std::chrono::seconds limit) {
  if (earlier.seconds > std::numeric_limits<std::int64_t>::max() - limit.count()) return false;
  return later > DateTime{earlier.seconds + limit.count(), earlier.nanoseconds};
}

}  // namespace

HeartbeatAction heartbeat_action(std::optional<DateTime> last_sent, std::optional<DateTime> last_received,
                                 DateTime now) {
  if (!last_sent) return last_received ? HeartbeatAction::Nothing : HeartbeatAction::SendHeartbeat;
  if (!last_received) {
    return more_than_after(*last_sent, now, kHeartbeatSilence) ? HeartbeatAction::RequestClose
                                                               : HeartbeatAction::Nothing;
  }
  if (more_than_after(*last_received, *last_sent, kHeartbeatSilence)) return HeartbeatAction::RequestClose;
  const DateTime& latest = std::max(*last_sent, *last_received);
  return more_than_after(latest, now, kHeartbeatIdle) ? HeartbeatAction::SendHeartbeat : HeartbeatAction::Nothing;
}

}  // namespace quorvel
