#pragma once
// The event thread of a test: functions that another thread posts wait in
// a queue until the test runs them, as the server's event loop would.

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::testing {

class Posted {
 public:
  // What a thread of the code under test is given to post with.
  std::function<void(std::function<void()>)> poster() {
    return [this](std::function<void()> then) {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(then));
    };
  }

  // Runs what has been posted until `done`, or a minute passes.
  void run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::vector<std::function<void()>> ready;
      {
        std::lock_guard lock(mutex_);
        ready.swap(queue_);
      }
      for (auto& then : ready) then();
      if (ready.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  bool empty() {
    std::lock_guard lock(mutex_);
    return queue_.empty();
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;
};

}  // namespace quorvel::testing
