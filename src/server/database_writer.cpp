#include "server/database_writer.hpp"

#include <utility>
#include <vector>

#include "server/log.hpp"

namespace quorvel::server {

namespace {

// Jobs committed together at most, and about the bytes they write: a commit
// of a few uploads of the largest messages still takes a fraction of a
// second, so that what waits behind it is never held for long.
constexpr std::size_t kMaxJobsPerCommit = 256;
constexpr std::size_t kMaxBytesPerCommit = 64 * 1024 * 1024;

}  // namespace

DatabaseWriter::DatabaseWriter(Model& model) : model_(&model) {}

DatabaseWriter::DatabaseWriter(Model model, Post post) : owned_(std::move(model)), post_(std::move(post)) {
  thread_ = std::thread([this] { run(); });
}

DatabaseWriter::~DatabaseWriter() { stop(); }

void DatabaseWriter::submit(Work work, Done done, std::size_t bytes) {
  if (!thread_.joinable()) {
    if (stopping_) return;
    work(model());
    if (done) done(true);
    return;
  }
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  queue_.push_back(Job{std::move(work), std::move(done), bytes});
  wake_.notify_one();
}

void DatabaseWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

std::uint64_t DatabaseWriter::commits() const {
  std::lock_guard lock(mutex_);
  return commits_;
}

void DatabaseWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything is done
    std::deque<Job> group;
    std::size_t bytes = 0;
    while (!queue_.empty() && group.size() < kMaxJobsPerCommit &&
           (group.empty() || bytes + queue_.front().bytes <= kMaxBytesPerCommit)) {
      bytes += queue_.front().bytes;
      group.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    run_group(group);
    lock.lock();
    ++commits_;
  }
}

void DatabaseWriter::run_group(std::deque<Job>& group) {
  Model& model = this->model();
  std::vector<bool> committed(group.size(), false);
  std::size_t first = 0;  // the first job of the open transaction
  auto begun = model.begin_group();
  if (!begun) log_event("database error: cannot begin a transaction: {}", begun.error().message);
  bool open = begun.has_value();
  for (std::size_t i = 0; i < group.size() && open; ++i) {
    group[i].work(model);
    if (!model.in_group()) {
      // SQLite rolled the whole transaction back under the job (a full disk,
      // an I/O error): what the jobs before it wrote is gone with it.
      log_event("database error: a transaction was rolled back; {} changes are not kept", i + 1 - first);
      model.forget_kept();
      first = i + 1;
      begun = model.begin_group();
      open = begun.has_value();
      if (!open) log_event("database error: cannot begin a transaction: {}", begun.error().message);
    }
  }
  if (open) {
    if (auto done = model.commit_group(); done) {
      for (std::size_t i = first; i < group.size(); ++i) committed[i] = true;
    } else {
      log_event("database error: a commit failed; {} changes are not kept: {}", group.size() - first,
                done.error().message);
      model.rollback_group();
      model.forget_kept();
    }
  }
  std::vector<std::pair<Done, bool>> dones;
  dones.reserve(group.size());
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (group[i].done) dones.emplace_back(std::move(group[i].done), committed[i]);
  }
  if (dones.empty()) return;
  post_([dones = std::move(dones)] {
    for (const auto& [done, ok] : dones) done(ok);
  });
}

}  // namespace quorvel::server
