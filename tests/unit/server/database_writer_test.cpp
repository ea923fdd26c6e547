#include "server/database_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "unit/support/posted.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::TempDir;

// A writer thread on a database of its own, whose reports the test runs as
// the event thread would.
struct WriterFixture : ::testing::Test {
  TempDir dir;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1'800'000'000s);
  Model reads = open();
  quorvel::testing::Posted posted;
  DatabaseWriter writer{open(), posted.poster()};
  std::int64_t account = make_account();

  Model open() {
    auto opened = Model::open(dir.file("server.db"), [this] { return now; });
    if (!opened) throw std::runtime_error(opened.error().message);
    return std::move(*opened);
  }
  std::int64_t make_account() {
    const EmailAddress email{"alice", "example.org"};
    const std::uint32_t code = reads.request_code(email).value().value();
    return reads.submit_code(email, code, DeviceDescriptor{}, "f").value().value().account_id;
  }
  void run_until(const std::function<bool()>& done) { posted.run_until(done); }
  DatabaseWriter::Work grant(std::string user) {
    return [this, user](Model& model) { ASSERT_TRUE(model.add_grant(account, EmailAddress{user, "b.org"})); };
  }
  // A job that holds the writer's thread until let go: once it runs, what is
  // submitted next waits for the next transaction, all of it together.
  void hold_the_thread() {
    std::promise<void> started;
    writer.submit([&started, released = release_.get_future().share()](Model&) {
      started.set_value();
      released.wait();
    });
    started.get_future().wait();
  }
  void let_the_thread_go() { release_.set_value(); }
  std::promise<void> release_;

  std::vector<std::string> granted() {
    std::vector<std::string> users;
    const std::vector<GrantRow> rows = reads.grants_of(account).value();
    for (const GrantRow& row : rows) users.push_back(row.email->user);
    return users;
  }
};

TEST_F(WriterFixture, JobsThatWaitTogetherShareOneCommitAndAreDoneInOrder) {
  // The first job holds the thread while the others queue up behind it.
  hold_the_thread();
  std::vector<int> done;
  for (int i = 0; i < 50; ++i) {
    writer.submit(grant(fmt::format("u{:02}", i)), [&done, i](bool committed) {
      EXPECT_TRUE(committed);
      done.push_back(i);
    });
  }
  let_the_thread_go();
  run_until([&] { return done.size() == 50; });
  ASSERT_EQ(done.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(done[i], i);
  EXPECT_LE(writer.commits(), 3u) << "fifty changes, each with a sync of its own";
  EXPECT_EQ(granted().size(), 50u) << "another connection sees every change once it is done";
}

// SQLite may roll a transaction back by itself (a full disk, an I/O error):
// the jobs whose changes went with it are told so, never that they are kept.
TEST_F(WriterFixture, AJobWhoseTransactionWasRolledBackIsToldSo) {
  hold_the_thread();
  std::vector<std::pair<std::string, bool>> done;
  const auto note = [&done](std::string name) {
    return [&done, name](bool committed) { done.emplace_back(name, committed); };
  };
  writer.submit(grant("lost"), note("lost"));
  writer.submit([](Model& model) { model.rollback_group(); }, note("rollback"));
  writer.submit(grant("kept"), note("kept"));
  let_the_thread_go();
  run_until([&] { return done.size() == 3; });
  EXPECT_EQ(done, (std::vector<std::pair<std::string, bool>>{{"lost", false}, {"rollback", false}, {"kept", true}}));
  EXPECT_EQ(granted(), std::vector<std::string>{"kept"});
}

TEST_F(WriterFixture, StopCommitsWhatWaitsAndDropsWhatComesAfter) {
  for (int i = 0; i < 5; ++i) writer.submit(grant(fmt::format("u{}", i)));
  writer.stop();
  bool ran = false;
  writer.submit([&ran](Model&) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(granted().size(), 5u);
}

TEST(InlineWriter, RunsEachJobAtOnce) {
  TempDir dir;
  Model model = Model::open(dir.file("server.db"), [] { return std::chrono::system_clock::now(); }).value();
  DatabaseWriter writer(model);
  bool ran = false;
  bool committed = false;
  writer.submit([&ran](Model&) { ran = true; }, [&committed](bool ok) { committed = ok; });
  EXPECT_TRUE(ran && committed);
}

}  // namespace
}  // namespace quorvel::server
