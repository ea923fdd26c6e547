#include "server/rate.hpp"

namespace quorvel::server {

void TokenBucket::refill(SteadyTime now) {
  if (now <= stamp_ || refill_.count() <= 0) return;
  const std::int64_t earned = (now - stamp_) / refill_;
  if (earned <= 0) return;
  stamp_ += refill_ * earned;
  tokens_ += earned;
  if (tokens_ >= static_cast<std::int64_t>(capacity_)) {
    tokens_ = capacity_;
    stamp_ = now;
  }
}

bool TokenBucket::try_take(SteadyTime now) {
  refill(now);
  if (tokens_ <= 0) return false;
  --tokens_;
  return true;
}

std::chrono::nanoseconds TokenBucket::take(SteadyTime now, std::uint64_t count) {
  if (count == 0) return std::chrono::nanoseconds::zero();
  refill(now);
  tokens_ -= static_cast<std::int64_t>(count);
  if (tokens_ >= 0) return std::chrono::nanoseconds::zero();
  // The token taken now is the one that the -tokens_-th refill from stamp_ brings.
  return stamp_ + refill_ * (-tokens_) - now;
}

bool BucketTable::try_take(const std::string& key, SteadyTime now) {
  auto found = buckets_.find(key);
  if (found == buckets_.end()) {
    if (buckets_.size() >= max_keys_ && !ages_.empty()) {
      buckets_.erase(ages_.back());
      ages_.pop_back();
    }
    ages_.push_front(key);
    found = buckets_.emplace(key, Entry{TokenBucket(capacity_, refill_, now), ages_.begin()}).first;
  } else {
    ages_.splice(ages_.begin(), ages_, found->second.age);
  }
  return found->second.bucket.try_take(now);
}

}  // namespace quorvel::server
