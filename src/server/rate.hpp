#pragma once
// Token buckets: a burst of `capacity` at once, then one more every
// `refill`. They bound the sign-in requests of one remote address and the
// frames of one connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

namespace quorvel::server {

using SteadyTime = std::chrono::steady_clock::time_point;

// The refill interval of a bucket that gains `rate` tokens a second.
constexpr std::chrono::nanoseconds per_second(std::uint32_t rate) {
  return std::chrono::nanoseconds(std::chrono::seconds(1)) / rate;
}

class TokenBucket {
 public:
  TokenBucket(std::uint32_t capacity, std::chrono::nanoseconds refill, SteadyTime now)
      : capacity_(capacity), refill_(refill), tokens_(capacity), stamp_(now) {}

  // Takes one token when there is one.
  bool try_take(SteadyTime now);
  // Takes `count` tokens, and says how long to wait before acting on them
  // (zero when they were there); the debt is paid from later refills.
  std::chrono::nanoseconds take(SteadyTime now, std::uint64_t count = 1);

 private:
  void refill(SteadyTime now);

  std::uint32_t capacity_;
  std::chrono::nanoseconds refill_;
  // Below zero while waiting takes have run ahead of the refills.
  std::int64_t tokens_;
  SteadyTime stamp_;
};

// One bucket per key (a remote address), at most `max_keys` of them: the one
// used longest ago is forgotten first, so a spread of addresses cannot grow
// the table.
class BucketTable {
 public:
  BucketTable(std::uint32_t capacity, std::chrono::nanoseconds refill, std::size_t max_keys)
      : capacity_(capacity), refill_(refill), max_keys_(max_keys) {}

  bool try_take(const std::string& key, SteadyTime now);
  std::size_t size() const { return buckets_.size(); }

 private:
  struct Entry {
    TokenBucket bucket;
    std::list<std::string>::iterator age;
  };
  std::uint32_t capacity_;
  std::chrono::nanoseconds refill_;
  std::size_t max_keys_;
  std::list<std::string> ages_;  // most recently used first
  std::unordered_map<std::string, Entry> buckets_;
};

}  // namespace quorvel::server
