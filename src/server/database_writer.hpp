#pragma once
// The server's one database writer. Every change (block uploads and
// acknowledgements, grants, sign-ins, sweeps) is a job for a thread of its
// own with a connection of its own; the jobs waiting when it is free are
// committed together in one transaction, with one sync (group commit), and
// each job's `done` runs on the event thread once that commit is on disk
// (or has failed). The event thread meanwhile never waits on the disk: it
// reads through its own connection and goes on with every other device.
//
// Without a thread (the tests, and anything with no event loop) a job runs
// at once on the caller's model and is done before `submit` returns.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "server/model.hpp"

namespace quorvel::server {

class DatabaseWriter {
 public:
  // Runs a function on the event thread.
  using Post = std::function<void(std::function<void()>)>;
  using Work = std::function<void(Model&)>;
  // `committed`: whether what the work wrote is on disk; false when the
  // transaction failed (and nothing it wrote was kept).
  using Done = std::function<void(bool committed)>;

  // Jobs run at once on `model`, on the calling thread.
  explicit DatabaseWriter(Model& model);
  // Jobs run on a thread of their own with `model`, which nothing else uses.
  DatabaseWriter(Model model, Post post);
  ~DatabaseWriter();
  DatabaseWriter(const DatabaseWriter&) = delete;
  DatabaseWriter& operator=(const DatabaseWriter&) = delete;

  // Queues `work`; `done` runs on the event thread once its transaction is
  // committed. Jobs are run and done in the order they were submitted.
  // `bytes`: what the job writes, about (it bounds a transaction's size).
  void submit(Work work, Done done = {}, std::size_t bytes = 0);

  // Runs the jobs already queued, commits them and stops the thread; what
  // is submitted afterwards is dropped. Their `done` is not run.
  void stop();

  // The writer's own model, for what runs in its jobs only.
  Model& model() { return owned_ ? *owned_ : *model_; }

  // Transactions committed so far (for tests).
  std::uint64_t commits() const;

 private:
  struct Job {
    Work work;
    Done done;
    std::size_t bytes = 0;
  };
  void run();
  void run_group(std::deque<Job>& group);

  std::optional<Model> owned_;
  Model* model_ = nullptr;
  Post post_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::uint64_t commits_ = 0;
  std::thread thread_;
};

}  // namespace quorvel::server
