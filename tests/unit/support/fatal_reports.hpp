#pragma once
// Records the fatal-error reports made while one test runs.

#include <mutex>
#include <string>
#include <vector>

#include "platform/shared/fatal.hpp"

namespace quorvel::testing {

class RecordedReports {
 public:
  RecordedReports() {
    std::lock_guard lock(mutex_);
    messages_.clear();
    set_fatal_handler(&handler);
  }
  ~RecordedReports() { set_fatal_handler(nullptr); }
  RecordedReports(const RecordedReports&) = delete;
  RecordedReports& operator=(const RecordedReports&) = delete;

  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  static void handler(const FatalError& error) {
    std::lock_guard lock(mutex_);
    messages_.push_back(error.message().value_or(""));
  }
  static inline std::mutex mutex_;
  static inline std::vector<std::string> messages_;
};

}  // namespace quorvel::testing
