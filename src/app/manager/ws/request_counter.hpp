#pragma once
// The ids of requests sent over the signalling connection: 1 first, then one
// higher each time, wrapping from 65,535 to 0. Safe from any thread.

#include <cstdint>
#include <mutex>

namespace quorvel {

class RequestCounter {
 public:
  std::uint16_t next();

 private:
  std::mutex mutex_;
  std::uint16_t value_ = 0;
};

}  // namespace quorvel
