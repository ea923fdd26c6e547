#pragma once
// The 16-bit request ids of this program: each counter hands out `first`,
// then one higher each time, wrapping from 65,535 to 0. Safe from any thread;
// taking an id holds no lock, so it never joins a lock order.

#include <atomic>
#include <cstdint>

namespace quorvel {

class RequestCounter {
 public:
  explicit RequestCounter(std::uint16_t first) : next_(first) {}
  RequestCounter(const RequestCounter&) = delete;
  RequestCounter& operator=(const RequestCounter&) = delete;

  std::uint16_t next();

 private:
  std::atomic<std::uint16_t> next_;
};

}  // namespace quorvel
