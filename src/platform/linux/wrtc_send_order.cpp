#include "platform/linux/wrtc_send_order.hpp"

#include <algorithm>
#include <utility>

namespace quorvel {

void WrtcSendOrder::push(WrtcQueuedSend send) {
  if (send.lane == kWrtcExpressLane) {
    express_.push_back(std::move(send));
    return;
  }
  auto lane = std::find_if(lanes_.begin(), lanes_.end(), [&send](const Lane& l) { return l.key == send.lane; });
  if (lane == lanes_.end()) {
    lanes_.push_back(Lane{send.lane, {}});
    lane = std::prev(lanes_.end());
  }
  lane->sends.push_back(std::move(send));
}

bool WrtcSendOrder::lanes_turn() const {
  if (lanes_.empty()) return false;
  return express_.empty() || express_run_ >= kWrtcExpressRunBytes;
}

std::optional<WrtcQueuedSend> WrtcSendOrder::take() {
  if (empty()) return std::nullopt;
  if (!lanes_turn()) {
    WrtcQueuedSend send = std::move(express_.front());
    express_.pop_front();
    if (!lanes_.empty()) express_run_ += send.bytes.size();
    return send;
  }
  express_run_ = 0;
  Lane& lane = lanes_.front();
  WrtcQueuedSend send = std::move(lane.sends.front());
  lane.sends.pop_front();
  // The lane goes to the back of the turns, or leaves them once empty.
  if (lane.sends.empty()) {
    lanes_.pop_front();
  } else {
    lanes_.splice(lanes_.end(), lanes_, lanes_.begin());
  }
  return send;
}

std::size_t WrtcSendOrder::next_size() const {
  if (empty()) return 0;
  if (!lanes_turn()) return express_.front().bytes.size();
  return lanes_.front().sends.front().bytes.size();
}

std::optional<std::uint64_t> WrtcSendOrder::oldest_sequence() const {
  std::optional<std::uint64_t> oldest;
  auto consider = [&oldest](const WrtcQueuedSend& send) {
    if (!oldest || send.sequence < *oldest) oldest = send.sequence;
  };
  // Each queue is in the order of pushing, so its front is its oldest.
  if (!express_.empty()) consider(express_.front());
  for (const Lane& lane : lanes_) consider(lane.sends.front());
  return oldest;
}

void WrtcSendOrder::clear() {
  express_.clear();
  lanes_.clear();
  express_run_ = 0;
}

}  // namespace quorvel
