#pragma once
// The code mails waiting to be sent: a bounded queue with a share per remote
// address, sent by a bounded number of workers so that a slow mail command
// holds only them. Everything but the sending itself runs on the event loop.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/limits.hpp"
#include "server/signin.hpp"

namespace quorvel::server {

// Hands a code to its address; called on a worker, never on the event loop.
// It gives up when `stopping` is set.
using CodeDelivery =
    std::function<std::expected<void, std::string>(const CodeMail&, const std::atomic<bool>& stopping)>;

struct MailBounds {
  std::size_t workers = kMailWorkers;
  std::size_t queued = kMaxQueuedMails;
  std::size_t per_remote = kMaxQueuedMailsPerRemote;
};

class MailQueue {
 public:
  enum class Refusal : std::uint8_t {
    Full = 0,           // as many mails as the queue holds wait or are being sent
    RemoteOverShare = 1, // this remote address has its share of them
  };
  enum class Result : std::uint8_t {
    Sent = 0,
    Failed = 1,      // the command failed; `error` says how
    ClientGone = 2,  // the client hung up before its turn: not sent
    Stopped = 3,     // the server stops: not sent, or cut short
  };
  struct Outcome {
    Result result = Result::Sent;
    std::string error;
  };
  struct Dropped {
    std::size_t waiting = 0;  // mails that were never sent
    std::size_t sending = 0;  // mail commands told to stop
  };

  // `workers` runs the deliveries; it has at least `bounds.workers` threads.
  MailQueue(boost::asio::io_context& io, boost::asio::thread_pool& workers, CodeDelivery deliver,
            MailBounds bounds = {});
  MailQueue(const MailQueue&) = delete;
  MailQueue& operator=(const MailQueue&) = delete;

  // Queues a mail of `remote`. `client_gone` is asked just before the mail
  // goes; `done` runs once, on the event loop, when it has gone or will not
  // (never when the mail is refused here).
  std::expected<void, Refusal> submit(CodeMail mail, const std::string& remote, std::function<bool()> client_gone,
                                      std::function<void(Outcome)> done);

  // Drops every waiting mail (their `done` gets Stopped) and tells the
  // running commands to stop; nothing is queued afterwards.
  Dropped stop();

  std::size_t size() const { return total_; }

 private:
  struct Job {
    std::uint64_t order = 0;
    CodeMail mail;
    std::string remote;
    std::function<bool()> client_gone;
    std::function<void(Outcome)> done;
  };
  struct Remote {
    std::deque<Job> waiting;
    std::size_t sending = 0;
  };

  void start_next();
  void finished(const std::string& remote, std::function<void(Outcome)> done, Outcome outcome);

  boost::asio::io_context& io_;
  boost::asio::thread_pool& workers_;
  CodeDelivery deliver_;
  MailBounds bounds_;
  std::map<std::string, Remote> remotes_;
  std::size_t total_ = 0;    // waiting and sending
  std::size_t sending_ = 0;
  std::uint64_t next_order_ = 0;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace quorvel::server
