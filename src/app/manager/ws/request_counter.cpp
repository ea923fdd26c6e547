#include "app/manager/ws/request_counter.hpp"

namespace quorvel {

std::uint16_t RequestCounter::next() {
  // Unsigned atomic addition wraps, so 65,535 is followed by 0.
  return next_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace quorvel
