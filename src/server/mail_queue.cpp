#include "server/mail_queue.hpp"

#include <boost/asio/post.hpp>

namespace quorvel::server {

MailQueue::MailQueue(boost::asio::io_context& io, boost::asio::thread_pool& workers, CodeDelivery deliver,
                     MailBounds bounds)
    : io_(io), workers_(workers), deliver_(std::move(deliver)), bounds_(bounds) {}

std::expected<void, MailQueue::Refusal> MailQueue::submit(CodeMail mail, const std::string& remote,
                                                          std::function<bool()> client_gone,
                                                          std::function<void(Outcome)> done) {
  if (stopped_ || total_ >= bounds_.queued) return std::unexpected(Refusal::Full);
  Remote& entry = remotes_[remote];
  if (entry.waiting.size() + entry.sending >= bounds_.per_remote) {
    if (entry.waiting.empty() && entry.sending == 0) remotes_.erase(remote);
    return std::unexpected(Refusal::RemoteOverShare);
  }
  entry.waiting.push_back(Job{next_order_++, std::move(mail), remote, std::move(client_gone), std::move(done)});
  ++total_;
  start_next();
  return {};
}

void MailQueue::start_next() {
  while (!stopped_ && sending_ < bounds_.workers) {
    // The next mail is the oldest of the remote addresses with the fewest
    // mails being sent: one source's pile waits behind everyone else's first.
    Remote* chosen = nullptr;
    for (auto& [address, entry] : remotes_) {
      if (entry.waiting.empty()) continue;
      if (chosen == nullptr || entry.sending < chosen->sending ||
          (entry.sending == chosen->sending && entry.waiting.front().order < chosen->waiting.front().order)) {
        chosen = &entry;
      }
    }
    if (chosen == nullptr) return;
    Job job = std::move(chosen->waiting.front());
    chosen->waiting.pop_front();
    if (job.client_gone && job.client_gone()) {
      // Nobody waits for the answer: the mail is not worth a worker.
      --total_;
      if (chosen->waiting.empty() && chosen->sending == 0) remotes_.erase(job.remote);
      job.done(Outcome{Result::ClientGone, {}});
      continue;
    }
    ++chosen->sending;
    ++sending_;
    boost::asio::post(workers_, [this, job = std::move(job)]() mutable {
      auto delivered = deliver_(job.mail, stopping_);
      Outcome outcome;
      if (!delivered) outcome = Outcome{stopping_ ? Result::Stopped : Result::Failed, delivered.error()};
      boost::asio::post(io_, [this, remote = std::move(job.remote), done = std::move(job.done),
                              outcome = std::move(outcome)]() mutable {
        finished(remote, std::move(done), std::move(outcome));
      });
    });
  }
}

void MailQueue::finished(const std::string& remote, std::function<void(Outcome)> done, Outcome outcome) {
  --sending_;
  --total_;
  auto found = remotes_.find(remote);
  if (found != remotes_.end()) {
    --found->second.sending;
    if (found->second.waiting.empty() && found->second.sending == 0) remotes_.erase(found);
  }
  done(std::move(outcome));
  start_next();
}

MailQueue::Dropped MailQueue::stop() {
  Dropped dropped;
  if (stopped_) return dropped;
  stopped_ = true;
  stopping_ = true;
  dropped.sending = sending_;
  std::vector<Job> jobs;
  for (auto& [address, entry] : remotes_) {
    for (Job& job : entry.waiting) jobs.push_back(std::move(job));
    entry.waiting.clear();
  }
  dropped.waiting = jobs.size();
  total_ -= jobs.size();
  for (Job& job : jobs) job.done(Outcome{Result::Stopped, {}});
  return dropped;
}

}  // namespace quorvel::server
