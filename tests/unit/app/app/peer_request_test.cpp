#include "app/app/peer_request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/linux/runtime.hpp"
#include "unit/support/peer_device.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Duration = PeerRequestClock::duration;
using TimePoint = PeerRequestClock::time_point;

using testing::kPeer;
constexpr std::uint64_t kOtherPeer = 0xB0B;

PeerRequest read_request(ContentId content = make_content_id(300, 4)) {
  return PeerRequest{PeerRequest::ReadPreviewContent{content}};
}
PeerResponse connected(std::uint64_t session) { return PeerResponse{PeerResponse::TerminalConnected{session}}; }

// What the dispatch of an incoming Response and the response handling do
// with it: free the id if it is pending for that device, then fill its slot.
bool deliver(App& app, std::uint64_t from, std::uint16_t id, PeerResponse response) {
  if (!app.take_pending_peer_request(from, id)) return false;
  return app.store_awaited_response(id, std::move(response));
}

// Time that moves only when the request sleeps, with events (a peer's
// answer) that fire once their moment has passed.
class FakeTime {
 public:
  PeerRequestEnvironment environment() {
    return PeerRequestEnvironment{[this] { return now_; }, [this](Duration d) { return sleep(d); },
                                  [this] { return next_random(); }};
  }

  Duration elapsed() const { return now_ - TimePoint{}; }
  void at(Duration when, std::function<void()> event) { events_.emplace(TimePoint{} + when, std::move(event)); }

  std::vector<Duration> sleeps;
  // Returned one after the other; the last one stays.
  std::deque<double> randoms{0.25};

 private:
  boost::asio::awaitable<void> sleep(Duration d) {
    sleeps.push_back(d);
    now_ += d;
    while (!events_.empty() && events_.begin()->first <= now_) {
      auto event = std::move(events_.begin()->second);
      events_.erase(events_.begin());
      event();
    }
    co_return;
  }

  double next_random() {
    double r = randoms.front();
    if (randoms.size() > 1) randoms.pop_front();
    return r;
  }

  TimePoint now_{};
  std::multimap<TimePoint, std::function<void()>> events_;
};

// One hand-over as the sender saw it.
struct Sent {
  Duration at;
  std::uint64_t peer = 0;
  PeerMessage message;
  bool id_pending = false;

  std::uint16_t id() const { return std::get<PeerMessage::Request>(message.value).request_id; }
};

std::optional<PeerResponse> run(boost::asio::awaitable<std::optional<PeerResponse>> task) {
  boost::asio::io_context io;
  std::optional<PeerResponse> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, std::optional<PeerResponse> value) {
    failure = error;
    result = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

class PeerRequestTest : public ::testing::Test {
 protected:
  // A sender that records each hand-over, runs `on_send` and reports the
  // next outcome of `failures` (true: not handed over; the last one stays).
  void install_sender() {
    app_.set_peer_message_sender([this](std::uint64_t peer, const PeerMessage& message) {
      sent_.push_back(Sent{time_.elapsed(), peer, message, false});
      sent_.back().id_pending = app_.peer_request_id_pending(sent_.back().id());
      if (on_send_) on_send_(sent_.back());
      bool failed = failures_.front();
      if (failures_.size() > 1) failures_.pop_front();
      return failed;
    });
  }

  std::optional<PeerResponse> request(Duration timeout = kPeerRequestTimeout,
                                      unsigned further = kPeerRequestFurtherAttempts) {
    return run(request_peer_with_timeout(app_, kPeer, read_request(), timeout, further, time_.environment()));
  }

  void expect_nothing_left(std::uint16_t id) {
    EXPECT_FALSE(app_.peer_request_id_pending(id)) << id;
    EXPECT_FALSE(app_.awaits_peer_response(id)) << id;
    EXPECT_EQ(app_.pending_peer_request_count(), 0u);
  }

  App app_{SqlCatalogue{}, "", std::nullopt};
  FakeTime time_;
  std::vector<Sent> sent_;
  std::function<void(const Sent&)> on_send_;
  std::deque<bool> failures_{false};
};

// ---- drawing an id -----------------------------------------------------------

TEST(PeerRequestIdDraw, TheFirstCandidateScalesTheRandomNumberOntoTheIds) {
  struct Case {
    double r;
    std::uint16_t candidate;
  } cases[] = {{0.0, 0},
               {0.25, 16383},
               {0.5, 32767},
               {std::nextafter(1.0, 0.0), 65534},
               // Out of range or not a number: clamped, never undefined.
               {1.0, 65535},
               {7.0, 65535},
               {-0.5, 0},
               {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& c : cases) EXPECT_EQ(first_peer_request_id_candidate(c.r), c.candidate) << c.r;
}

TEST(PeerRequestIdDraw, PendingIdsArePassedOverWrappingFrom65535To0) {
  App app(SqlCatalogue{}, "", std::nullopt);
  ASSERT_TRUE(register_peer_request_id(app, 65535, kOtherPeer));
  EXPECT_EQ(draw_peer_request_id(app, kPeer, 1.0), 0);
  EXPECT_EQ(draw_peer_request_id(app, kPeer, 1.0), 1);
  // Equal draws: the second gets the next free id.
  EXPECT_EQ(draw_peer_request_id(app, kPeer, 0.5), 32767);
  EXPECT_EQ(draw_peer_request_id(app, kOtherPeer, 0.5), 32768);
  // Each id is reserved for the device it was drawn for.
  EXPECT_FALSE(app.take_pending_peer_request(kPeer, 32768));
  EXPECT_TRUE(app.take_pending_peer_request(kOtherPeer, 32768));
  EXPECT_FALSE(register_peer_request_id(app, 32767, kPeer));
}

TEST(PeerRequestIdDraw, AnIdWhoseAnswerStillWaitsIsNotFree) {
  App app(SqlCatalogue{}, "", std::nullopt);
  // The dispatch has freed 16383 and left its answer in the slot; the
  // waiter has not looked yet.
  app.await_peer_response(16383);
  ASSERT_TRUE(app.store_awaited_response(16383, connected(1)));
  EXPECT_EQ(draw_peer_request_id(app, kPeer, 0.25), 16384);
  EXPECT_FALSE(app.peer_request_id_pending(16383));
  EXPECT_EQ(app.take_awaited_response(16383), connected(1));
}

TEST_F(PeerRequestTest, WithEveryIdPendingTheDrawGivesUpAndNothingIsSent) {
  install_sender();
  for (std::uint32_t id = 0; id < 65536; ++id) ASSERT_TRUE(app_.reserve_peer_request_id(id, kOtherPeer));
  EXPECT_FALSE(draw_peer_request_id(app_, kPeer, 0.25));
  EXPECT_EQ(request(), std::nullopt);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(app_.pending_peer_request_count(), 65536u);

  // One id freed anywhere is found, whatever the start.
  ASSERT_TRUE(app_.release_peer_request_id(100));
  EXPECT_EQ(draw_peer_request_id(app_, kPeer, 0.25), 100);
}

// ---- waiting for the answer ----------------------------------------------------

TEST_F(PeerRequestTest, AnAnswerWithin300MsIsTakenAtTheLookOneSecondAfterTheHandOver) {
  install_sender();
  on_send_ = [this](const Sent& sent) {
    time_.at(300ms, [this, id = sent.id()] { EXPECT_TRUE(deliver(app_, kPeer, id, connected(9))); });
  };
  EXPECT_EQ(request(), connected(9));
  EXPECT_EQ(time_.elapsed(), 1s);
  EXPECT_EQ(time_.sleeps, (std::vector<Duration>{1s}));

  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].peer, kPeer);
  EXPECT_EQ(sent_[0].message, (PeerMessage{PeerMessage::Request{16383, read_request()}}));
  EXPECT_TRUE(sent_[0].id_pending);
  expect_nothing_left(16383);
}

TEST_F(PeerRequestTest, AnAnswerThatComesBackBeforeTheSenderReturnsIsKept) {
  install_sender();
  on_send_ = [this](const Sent& sent) { EXPECT_TRUE(deliver(app_, kPeer, sent.id(), connected(3))); };
  EXPECT_EQ(request(), connected(3));
  EXPECT_EQ(time_.elapsed(), 0s);
  EXPECT_TRUE(time_.sleeps.empty());
  expect_nothing_left(16383);
}

TEST_F(PeerRequestTest, WithoutAnAnswerFromThatDeviceTheRequestGivesUpFiveSecondsAfterTheHandOver) {
  struct Case {
    const char* label;
    // Who answers at 300 ms, if anyone.
    std::optional<std::uint64_t> answering;
  } cases[] = {{"never answered", std::nullopt}, {"answered by another device", kOtherPeer}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    time_ = FakeTime{};
    sent_.clear();
    install_sender();
    on_send_ = [&](const Sent& sent) {
      if (!c.answering) return;
      time_.at(300ms, [this, from = *c.answering, id = sent.id()] {
        // Dropped as if the id were not pending; it still is, for kPeer.
        EXPECT_FALSE(deliver(app_, from, id, connected(6)));
        EXPECT_TRUE(app_.peer_request_id_pending(id));
      });
    };
    EXPECT_EQ(request(), std::nullopt);
    // Looks at 0, 1, 2, 3 and 4 s; the fifth sleep ends the wait.
    EXPECT_EQ(time_.elapsed(), 5s);
    EXPECT_EQ(time_.sleeps, std::vector<Duration>(5, 1s));
    ASSERT_EQ(sent_.size(), 1u);
    expect_nothing_left(16383);
    // An answer at 6 s finds the id free and no slot: dropped.
    EXPECT_FALSE(deliver(app_, kPeer, 16383, connected(6)));
    EXPECT_FALSE(app_.store_awaited_response(16383, connected(6)));
    EXPECT_FALSE(app_.awaits_peer_response(16383));
  }
}

TEST_F(PeerRequestTest, ATimeOutOfZeroHandsOverAndGivesUpWithoutLooking) {
  install_sender();
  // Even an answer already in the slot is not taken.
  on_send_ = [this](const Sent& sent) { EXPECT_TRUE(deliver(app_, kPeer, sent.id(), connected(1))); };
  EXPECT_EQ(request(0s), std::nullopt);
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(time_.sleeps.empty());
  expect_nothing_left(16383);
}

// ---- hand-over attempts ------------------------------------------------------------

TEST_F(PeerRequestTest, AFailedHandOverIsTriedFourTimesASecondApartEachUnderANewId) {
  install_sender();
  failures_ = {true};
  time_.randoms = {0.1, 0.2, 0.3, 0.4};
  EXPECT_EQ(request(), std::nullopt);

  ASSERT_EQ(sent_.size(), 4u);
  const std::uint16_t ids[] = {6553, 13107, 19660, 26214};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent_[i].at, std::chrono::seconds(i)) << i;
    EXPECT_EQ(sent_[i].id(), ids[i]) << i;
    EXPECT_TRUE(sent_[i].id_pending) << i;
    // The same request every time.
    EXPECT_EQ(std::get<PeerMessage::Request>(sent_[i].message.value).request, read_request()) << i;
    expect_nothing_left(ids[i]);
  }
  // No pause after the last attempt.
  EXPECT_EQ(time_.elapsed(), 3s);
}

TEST_F(PeerRequestTest, AHandOverThatSucceedsOnALaterAttemptWaitsUnderThatAttemptsId) {
  install_sender();
  failures_ = {true, true, false};
  // Equal draws: each abandoned id is free again, so it is drawn again.
  time_.randoms = {0.5};
  // Only the request that was handed over reaches the peer.
  on_send_ = [this](const Sent& sent) {
    if (sent_.size() != 3) return;
    time_.at(sent.at + 300ms, [this, id = sent.id()] { EXPECT_TRUE(deliver(app_, kPeer, id, connected(3))); });
  };
  EXPECT_EQ(request(), connected(3));
  ASSERT_EQ(sent_.size(), 3u);
  for (const auto& sent : sent_) EXPECT_EQ(sent.id(), 32767);
  EXPECT_EQ(time_.elapsed(), 3s);
  expect_nothing_left(32767);
}

TEST_F(PeerRequestTest, WithoutASenderNothingCanBeHandedOver) {
  EXPECT_EQ(request(kPeerRequestTimeout, 1), std::nullopt);
  EXPECT_EQ(time_.sleeps, (std::vector<Duration>{1s}));
  EXPECT_EQ(app_.pending_peer_request_count(), 0u);
}

// ---- real time -----------------------------------------------------------------------

TEST(PeerRequestRealTime, TwoRequestsWithEqualDrawsEachGetTheirOwnAnswer) {
  App app(SqlCatalogue{}, "", std::nullopt);
  std::mutex mutex;
  std::vector<std::thread> peers;
  std::vector<std::uint16_t> ids;
  // The peer answers each request 300 ms later, from a thread of its own,
  // with the content id that the request named.
  app.set_peer_message_sender([&](std::uint64_t peer, const PeerMessage& message) {
    const auto& request = std::get<PeerMessage::Request>(message.value);
    const std::uint16_t id = request.request_id;
    const ContentId content = std::get<PeerRequest::ReadPreviewContent>(request.request.value).content_id;
    std::lock_guard lock(mutex);
    ids.push_back(id);
    peers.emplace_back([&app, peer, id, content] {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(deliver(app, peer, id, connected(content)));
    });
    return false;
  });

  Runtime runtime(2);
  auto ask = [&](ContentId content) {
    PeerRequestEnvironment environment = system_peer_request_environment();
    environment.random_unit = [] { return 0.5; };
    return runtime.block_on(
        request_peer_with_timeout(app, kPeer, read_request(content), kPeerRequestTimeout, 3, std::move(environment)));
  };
  const auto start = PeerRequestClock::now();
  std::optional<PeerResponse> first;
  std::optional<PeerResponse> second;
  std::thread one([&] { first = ask(1); });
  std::thread two([&] { second = ask(2); });
  one.join();
  two.join();
  const auto waited = PeerRequestClock::now() - start;
  for (auto& peer : peers) peer.join();

  EXPECT_EQ(std::set<std::uint16_t>(ids.begin(), ids.end()), (std::set<std::uint16_t>{32767, 32768}));
  EXPECT_EQ(first, connected(1));
  EXPECT_EQ(second, connected(2));
  // Seen at the look one second after the hand-over, not at the first one.
  EXPECT_GE(waited, 1s);
  EXPECT_EQ(app.pending_peer_request_count(), 0u);
  EXPECT_FALSE(app.awaits_peer_response(32767));
  EXPECT_FALSE(app.awaits_peer_response(32768));
}

TEST(PeerRequestRealTime, TheDefaultCallUsesTheSystemClockTimerAndRandomSource) {
  for (int i = 0; i < 1000; ++i) {
    const double r = system_random_unit();
    ASSERT_TRUE(r >= 0.0 && r < 1.0) << r;
  }
  App app(SqlCatalogue{}, "", std::nullopt);
  app.set_peer_message_sender([&](std::uint64_t peer, const PeerMessage& message) {
    const std::uint16_t id = std::get<PeerMessage::Request>(message.value).request_id;
    EXPECT_TRUE(deliver(app, peer, id, connected(id)));
    return false;
  });
  Runtime runtime(1);
  auto answer = runtime.block_on(request_peer_with_timeout(app, kPeer, read_request(), kPeerRequestTimeout, 3));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<PeerResponse::TerminalConnected>(answer->value));
  EXPECT_EQ(app.pending_peer_request_count(), 0u);
}

}  // namespace
}  // namespace quorvel
