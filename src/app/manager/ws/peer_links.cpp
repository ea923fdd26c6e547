#include "app/manager/ws/peer_links.hpp"

#include <algorithm>
#include <mutex>

namespace quorvel {

namespace {

std::mutex& links_mutex() {
  static std::mutex mutex;
  return mutex;
}

PeerLinks& links() {
  static PeerLinks stored;
  return stored;
}

}  // namespace

void set_peer_links(PeerLinks links_to_use) {
  std::lock_guard lock(links_mutex());
  links() = std::move(links_to_use);
}

PeerLinks peer_links() {
  std::lock_guard lock(links_mutex());
  return links();
}

bool should_offer_connection(const DeviceRecord& record, const std::vector<std::uint64_t>& connected) {
  return record.status == DeviceStatus::Available &&
         std::find(connected.begin(), connected.end(), record.device_id) == connected.end();
}

}  // namespace quorvel
