#pragma once
// One remote terminal session that a peer keeps open on this device: the
// sending end of its input queue and the shell's terminal. Dropping the
// session (replaced by a new one, never stored, or removed with its
// connection) hangs the shell up, so that no shell, reader or waiter
// outlives it.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "encoding/compact.hpp"
#include "platform/linux/shell.hpp"
#include "platform/linux/sync.hpp"

namespace quorvel {

// A bounded queue of byte chunks between tasks; closing it fails every send
// and ends the receiver.
using TerminalChunkChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)>;

// The input queue of a session, from the requests that bring keystrokes to
// the task that writes them. Closing it ends every send that waits for room,
// as well as the receiver: a waiting request must always be answered.
class TerminalInputQueue {
 public:
  explicit TerminalInputQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full; false once it is closed.
  boost::asio::awaitable<bool> push(Bytes chunk) {
    for (;;) {
      co_await waiters_.wait_until(mutex_, [this] { return closed_ || chunks_.size() < capacity_; });
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      // Another sender may have taken the room meanwhile.
      if (chunks_.size() >= capacity_) continue;
      chunks_.push_back(std::move(chunk));
      waiters_.wake_all();
      co_return true;
    }
  }

  // The next chunk; none once closed.
  boost::asio::awaitable<std::optional<Bytes>> pop() {
    for (;;) {
      co_await waiters_.wait_until(mutex_, [this] { return closed_ || !chunks_.empty(); });
      std::lock_guard lock(mutex_);
      if (closed_) co_return std::nullopt;
      if (chunks_.empty()) continue;
      Bytes chunk = std::move(chunks_.front());
      chunks_.pop_front();
      waiters_.wake_all();
      co_return chunk;
    }
  }

  // Drops what is queued; every waiting and later push and pop ends.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    chunks_.clear();
    waiters_.wake_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<Bytes> chunks_;
  bool closed_ = false;
  WaitList waiters_;
};

// One of the places of the sessions that may be open at once. It is given
// back once: when its session is ended (replaced, its device gone or no
// longer listed), or when the last task of a shell that ended by itself lets
// go of it.
class TerminalSessionPlace {
 public:
  explicit TerminalSessionPlace(std::atomic<std::size_t>& taken) : taken_(taken) {}
  TerminalSessionPlace(const TerminalSessionPlace&) = delete;
  TerminalSessionPlace& operator=(const TerminalSessionPlace&) = delete;
  ~TerminalSessionPlace() { give_back(); }

  void give_back() noexcept {
    if (!given_back_.exchange(true)) taken_.fetch_sub(1);
  }

 private:
  std::atomic<std::size_t>& taken_;
  std::atomic<bool> given_back_{false};
};

struct ShellSession {
  ShellSession(std::shared_ptr<TerminalInputQueue> input_tx, std::shared_ptr<TerminalChunkChannel> output,
               std::shared_ptr<PtyProcess> master, std::shared_ptr<TerminalSessionPlace> place)
      : input_tx(std::move(input_tx)), output(std::move(output)), master(std::move(master)), place(std::move(place)) {}
  ShellSession(ShellSession&&) noexcept = default;
  ShellSession& operator=(ShellSession&& other) noexcept {
    if (this != &other) {
      end();
      input_tx = std::move(other.input_tx);
      output = std::move(other.output);
      master = std::move(other.master);
      place = std::move(other.place);
    }
    return *this;
  }
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;
  ~ShellSession() { end(); }

  // Ends the input task and answers every input still waiting, drops output
  // not yet sent (a later session under the same id must not receive it),
  // hangs the shell up and gives the session's place back. Never blocks.
  void end() noexcept {
    if (input_tx) input_tx->close();
    if (output) output->close();
    if (master) master->hang_up();
    if (place) place->give_back();
    input_tx.reset();
    output.reset();
    master.reset();
    place.reset();
  }

  std::shared_ptr<TerminalInputQueue> input_tx;
  std::shared_ptr<TerminalChunkChannel> output;
  std::shared_ptr<PtyProcess> master;
  std::shared_ptr<TerminalSessionPlace> place;
};

}  // namespace quorvel
