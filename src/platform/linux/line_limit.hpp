#pragma once
// A bound on diagnostic lines that outside input can trigger one by one (a
// refused candidate, a nested split message): a burst is written in full,
// then about one line per refill period, so that a peer cannot fill the
// journal. The line written after a silence says how many were left out.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quorvel {

// Lines of one kind written at once before the limit sets in: enough to see
// what happens.
inline constexpr std::size_t kLineBurst = 20;
// After the burst, one more line of that kind per this period.
inline constexpr std::chrono::seconds kLineRefill{6};

class LineLimit {
 public:
  // None when this line is to be left out; else what to put at its end: ""
  // or, after lines of this kind were left out, " (N more like it left out)".
  std::optional<std::string> admit() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = true;
      last_refill_ = now;
    }
    const auto periods = (now - last_refill_) / kLineRefill;
    if (periods > 0) {
      tokens_ = std::min<std::size_t>(kLineBurst, tokens_ + static_cast<std::size_t>(periods));
      last_refill_ += periods * kLineRefill;
    }
    if (tokens_ == 0) {
      ++left_out_;
      return std::nullopt;
    }
    --tokens_;
    std::size_t left_out = std::exchange(left_out_, 0);
    return left_out == 0 ? std::string() : fmt::format(" ({} more like it left out)", left_out);
  }

 private:
  std::mutex mutex_;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_refill_{};
  std::size_t tokens_ = kLineBurst;
  std::size_t left_out_ = 0;
};

}  // namespace quorvel
