#include "app/manager/ws/request_counter.hpp"

namespace quorvel {

std::uint16_t RequestCounter::next() {
  std::lock_guard lock(mutex_);
  value_ = static_cast<std::uint16_t>(value_ + 1);
  return value_;
}

}  // namespace quorvel
