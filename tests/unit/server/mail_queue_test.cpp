#include "server/mail_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <condition_variable>
#include <mutex>
#include <set>

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;

// Mails whose sending waits until the test lets it through (or the queue stops).
struct MailQueueFixture : ::testing::Test {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(io);
  boost::asio::thread_pool workers{2};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;  // users, in the order their mails began
  std::set<std::string> released;
  std::vector<std::pair<std::string, MailQueue::Result>> done;  // on the event loop

  CodeDelivery deliver = [this](const CodeMail& mail, const std::atomic<bool>& stopping)
      -> std::expected<void, std::string> {
    std::unique_lock lock(mutex);
    started.push_back(mail.to.user);
    changed.notify_all();
    while (!released.contains(mail.to.user) && !stopping) changed.wait_for(lock, 5ms);
    if (!released.contains(mail.to.user)) return std::unexpected(std::string("stopped"));
    return {};
  };

  ~MailQueueFixture() override {
    guard.reset();
    workers.join();
  }

  std::expected<void, MailQueue::Refusal> submit(MailQueue& queue, const std::string& user, const std::string& remote,
                                                 bool gone = false) {
    return queue.submit(CodeMail{{user, "example.org"}, 1}, remote, [gone] { return gone; },
                        [this, user](MailQueue::Outcome outcome) { done.emplace_back(user, outcome.result); });
  }

  // Runs the event loop until `ready` holds (or fails after a few seconds).
  template <class F>
  void until(F ready) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (ready()) return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      io.run_for(2ms);
    }
  }

  void let_through(const std::string& user) {
    std::lock_guard lock(mutex);
    released.insert(user);
    changed.notify_all();
  }
};

TEST_F(MailQueueFixture, BoundedInAllAndPerRemoteAndFairToTheOthers) {
  MailQueue queue(io, workers, deliver, MailBounds{.workers = 2, .queued = 5, .per_remote = 3});
  ASSERT_TRUE(submit(queue, "a1", "A"));
  ASSERT_TRUE(submit(queue, "a2", "A"));
  ASSERT_TRUE(submit(queue, "a3", "A"));
  EXPECT_EQ(submit(queue, "a4", "A").error(), MailQueue::Refusal::RemoteOverShare);
  ASSERT_TRUE(submit(queue, "b1", "B"));
  ASSERT_TRUE(submit(queue, "c1", "C"));
  EXPECT_EQ(submit(queue, "d1", "D").error(), MailQueue::Refusal::Full);
  until([&] { return started.size() == 2; });
  // Two workers: which of the two begins first is theirs to say.
  EXPECT_EQ(std::set<std::string>(started.begin(), started.end()), (std::set<std::string>{"a1", "a2"}));

  // A worker frees: the remote addresses with none being sent go first,
  // oldest first, though a3 waited longer.
  let_through("a1");
  until([&] { return started.size() == 3; });
  EXPECT_EQ(started.back(), "b1");
  let_through("b1");
  until([&] { return started.size() == 4; });
  EXPECT_EQ(started.back(), "c1");
  let_through("a2");
  until([&] { return started.size() == 5; });
  EXPECT_EQ(started.back(), "a3");
  let_through("c1");
  let_through("a3");
  until([&] { return done.size() == 5; });
  for (const auto& [user, result] : done) EXPECT_EQ(result, MailQueue::Result::Sent) << user;
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(submit(queue, "a5", "A")) << "the shares are free again";
  let_through("a5");
  until([&] { return done.size() == 6; });
}

TEST_F(MailQueueFixture, AGoneClientIsSkippedAndAStopDropsTheWaiting) {
  MailQueue queue(io, workers, deliver, MailBounds{.workers = 1, .queued = 10, .per_remote = 10});
  ASSERT_TRUE(submit(queue, "busy", "A"));
  ASSERT_TRUE(submit(queue, "gone", "B", true));
  ASSERT_TRUE(submit(queue, "next", "C"));
  ASSERT_TRUE(submit(queue, "waiting", "D"));
  until([&] { return started.size() == 1; });
  let_through("busy");
  until([&] { return started.size() == 2; });
  EXPECT_EQ(started, (std::vector<std::string>{"busy", "next"})) << "the gone client's mail never started";
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0], (std::pair<std::string, MailQueue::Result>{"busy", MailQueue::Result::Sent}));
  EXPECT_EQ(done[1], (std::pair<std::string, MailQueue::Result>{"gone", MailQueue::Result::ClientGone}));

  const MailQueue::Dropped dropped = queue.stop();
  EXPECT_EQ(dropped.waiting, 1u);
  EXPECT_EQ(dropped.sending, 1u);
  EXPECT_EQ(done.back(), (std::pair<std::string, MailQueue::Result>{"waiting", MailQueue::Result::Stopped}));
  EXPECT_EQ(submit(queue, "late", "E").error(), MailQueue::Refusal::Full);
  until([&] { return done.size() == 4; });
  EXPECT_EQ(done.back(), (std::pair<std::string, MailQueue::Result>{"next", MailQueue::Result::Stopped}));
}

}  // namespace
}  // namespace quorvel::server
