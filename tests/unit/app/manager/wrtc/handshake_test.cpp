#include "app/manager/wrtc/handshake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/manager/wrtc/dispatch.hpp"
#include "app/manager/wrtc/events.hpp"
#include "app/manager/wrtc/keepalive.hpp"
#include "app/manager/wrtc/send.hpp"
#include "unit/storage/storage_fixture.hpp"
#include "unit/support/wrtc_pair.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One device of the account in this process: its App, its registry, and a
// relay that hands what it sends to the device it names.
struct Device {
  explicit Device(std::uint64_t id) : id(id) {}
  std::uint64_t id = 0;
  std::unique_ptr<App> app;
  WrtcManager registry;
  std::atomic<int> relayed{0};
  std::atomic<int> device_lists{0};
};

class Handshake : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    set_first_start_registry();
    for (Device* device : {&a_, &b_}) {
      device->app = std::make_unique<App>(opened_.catalogue, "fingerprint", std::nullopt);
      device->registry.connection_config = loopback_config();
      device->registry.request_device_list = [device] { ++device->device_lists; };
      device->registry.relay = [this, device](std::uint64_t peer_id, Bytes payload) {
        Device* target = peer_id == a_.id ? &a_ : peer_id == b_.id ? &b_ : nullptr;
        if (target == nullptr || !relay_open_) return true;
        if (relay_drops_) return false;
        ++device->relayed;
        asio::co_spawn(runtime_->executor(),
                       relayed_message_task(*target->app, target->registry, device->id, std::move(payload)),
                       asio::detached);
        return false;
      };
    }
  }

  void TearDown() override {
    std::vector<std::weak_ptr<detail::WrtcPeerConnectionSlot>> slots;
    for (Device* device : {&a_, &b_}) {
      for (std::uint64_t peer : {a_.id, b_.id}) {
        if (auto record = device->registry.find_connection(peer)) slots.push_back(record->platform.peer_connection);
        device->registry.mark_connection_dead(peer);
      }
    }
    EXPECT_TRUE(eventually([&] {
      return std::all_of(slots.begin(), slots.end(), [](const auto& slot) { return slot.expired(); });
    }));
    // The tasks the test's events started (an opened channel refreshes the
    // pairings in the data folder) end, or are dropped, while the devices and
    // the data folder are still there: stopping the runtime waits for its
    // running blocking jobs. The handshake locks live on the runtime, so they
    // go before it.
    for (Device* device : {&a_, &b_}) {
      device->registry.drop_handshake_locks();
    }
    runtime_.reset();
    StorageTest::TearDown();
  }

  static WrtcConnectionState state_of(Device& device, std::uint64_t peer) {
    auto record = device.registry.find_connection(peer);
    if (!record) return static_cast<WrtcConnectionState>(255);
    return record->state();
  }
  bool both_connected() {
    return state_of(a_, b_.id) == WrtcConnectionState::Connected &&
           state_of(b_, a_.id) == WrtcConnectionState::Connected;
  }

  std::expected<void, InitiateError> initiate(Device& from, std::uint64_t to) {
    return runtime_->block_on(initiate_connection(*from.app, from.registry, to));
  }

  // Sends a long answer from `from` to `to`, which waits for it, and
  // returns whether it arrived whole.
  bool long_answer_arrives(Device& from, Device& to, std::uint16_t id) {
    EXPECT_TRUE(to.app->reserve_peer_request_id(id, from.id));
    to.app->await_peer_response(id);
    const PeerResponse answer{PeerResponse::ReadPreviewContent{Bytes(100'000, static_cast<std::uint8_t>(id))}};
    EXPECT_FALSE(send_to_peer(from.registry, PeerMessage{PeerMessage::Response{id, answer}}, to.id));
    std::optional<PeerResponse> got;
    EXPECT_TRUE(eventually([&] { return (got = to.app->take_awaited_response(id)).has_value(); }));
    return got == answer;
  }

  std::optional<Runtime> runtime_{std::in_place, 4};
  Device a_{1};
  Device b_{2};
  std::atomic<bool> relay_open_{true};
  // Taken by the relay and lost on the way.
  std::atomic<bool> relay_drops_{false};
};

TEST_F(Handshake, AnOfferAnsweredThroughTheRelayOpensTheChannelBothWays) {
  ASSERT_TRUE(initiate(a_, b_.id).has_value());
  ASSERT_TRUE(eventually([&] { return both_connected(); }));
  const int relayed_a = a_.relayed;
  const int relayed_b = b_.relayed;
  EXPECT_TRUE(long_answer_arrives(a_, b_, 300));
  EXPECT_TRUE(long_answer_arrives(b_, a_, 301));
  // Over the channel, not the relay.
  EXPECT_EQ(a_.relayed, relayed_a);
  EXPECT_EQ(b_.relayed, relayed_b);
  // A connection is refused while one is registered.
  EXPECT_EQ(initiate(a_, b_.id), std::unexpected(InitiateError{InitiateFailure::AlreadyInitiating, {}}));
}

TEST_F(Handshake, BothSidesOfferingAtOnceSettleOnOneConnection) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> done{0};
    for (Device* device : {&a_, &b_}) {
      std::uint64_t to = device == &a_ ? b_.id : a_.id;
      asio::co_spawn(runtime_->executor(),
                     [](Device* from, std::uint64_t peer, std::atomic<int>* finished) -> asio::awaitable<void> {
                       (void)co_await initiate_connection(*from->app, from->registry, peer);
                       ++*finished;
                     }(device, to, &done),
                     asio::detached);
    }
    ASSERT_TRUE(eventually([&] { return done == 2; }));
    ASSERT_TRUE(eventually([&] { return both_connected(); }))
        << static_cast<int>(state_of(a_, b_.id)) << " " << static_cast<int>(state_of(b_, a_.id));
    EXPECT_TRUE(long_answer_arrives(a_, b_, static_cast<std::uint16_t>(10 + round)));
    a_.registry.mark_connection_dead(b_.id);
    b_.registry.mark_connection_dead(a_.id);
  }
}

TEST_F(Handshake, AnOfferThatIsThisDevicesOwnMarksTheDeviceAsItself) {
  Device& self = a_;
  // The relay hands a message to device 1 back to device 1.
  ASSERT_TRUE(initiate(self, self.id).has_value());
  ASSERT_TRUE(eventually([&] { return self.registry.is_own_device(self.id); }));
  EXPECT_TRUE(eventually([&] { return !self.registry.find_connection(self.id); }));
  EXPECT_EQ(initiate(self, self.id), std::unexpected(InitiateError{InitiateFailure::OwnDevice, {}}));
}

// The offer's text with another session id in its origin line.
std::string with_session_id(std::string offer, std::string_view id) {
  std::size_t start = offer.find(' ', offer.find("o=")) + 1;
  return offer.replace(start, offer.find(' ', start) - start, id);
}

TEST_F(Handshake, AnOwnOfferLostOnItsWayGivesWayToThePeersOfferAfterAWhile) {
  // This side's offer never reaches the peer; its record waits for an answer.
  relay_open_ = false;
  EXPECT_EQ(initiate(a_, b_.id), std::unexpected(InitiateError{InitiateFailure::SendFailed, {}}));
  relay_open_ = true;
  auto created = runtime_->block_on(create_peer_connection(
      loopback_config(), a_.id, [](WrtcEvent) -> asio::awaitable<void> { co_return; }));
  ASSERT_TRUE(created.has_value());
  auto made = runtime_->block_on(create_offer(*created));
  ASSERT_TRUE(made.has_value());
  // A session id below any this side draws: the meeting goes to this side's offer.
  const std::string offer = with_session_id(*made, "1");

  // While offers may still be crossing, the peer is left to answer this side's.
  EXPECT_EQ(runtime_->block_on(answer_handshake(*a_.app, a_.registry, offer, b_.id)), std::nullopt);
  EXPECT_EQ(state_of(a_, b_.id), WrtcConnectionState::Initiating);

  // Later it was lost: the peer's offer is answered and replaces it.
  const DateTime later = DateTime::from_unix(DateTime::now().seconds + kOfferMeetingTime.count() + 1);
  a_.registry.clock = [later] { return later; };
  std::optional<PeerResponse> answer = runtime_->block_on(answer_handshake(*a_.app, a_.registry, offer, b_.id));
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(std::get_if<PeerResponse::WrtcHandshake>(&answer->value), nullptr);
  EXPECT_EQ(state_of(a_, b_.id), WrtcConnectionState::Answering);
}

TEST_F(Handshake, AConnectionNotOpenInTimeIsGivenUpOnEitherSide) {
  relay_drops_ = true;
  ASSERT_TRUE(initiate(a_, b_.id).has_value());
  std::shared_ptr<WrtcConnection> lost = a_.registry.find_connection(b_.id);
  ASSERT_NE(lost, nullptr);
  const DateTime offered = *lost->read([](const WrtcConnection::Guarded& guarded) { return guarded.registered_at; });
  EXPECT_EQ(a_.app->pending_peer_request_count(), 1u);

  // The same offer reaches the other side by hand, whose answer never gets
  // back: an answering record whose offerer went.
  std::optional<std::string> offer = runtime_->block_on(local_description_json(lost->platform));
  ASSERT_TRUE(offer.has_value());
  std::optional<PeerResponse> answer = runtime_->block_on(answer_handshake(*b_.app, b_.registry, *offer, a_.id));
  ASSERT_TRUE(answer.has_value());
  ASSERT_NE(std::get_if<PeerResponse::WrtcHandshake>(&answer->value), nullptr);
  ASSERT_EQ(state_of(b_, a_.id), WrtcConnectionState::Answering);
  const DateTime answered = *b_.registry.find_connection(a_.id)->read(
      [](const WrtcConnection::Guarded& guarded) { return guarded.registered_at; });

  a_.registry.clock = [offered] { return DateTime::from_unix(offered.seconds + kConnectionOpenTime.count()); };
  b_.registry.clock = [answered] { return DateTime::from_unix(answered.seconds + kConnectionOpenTime.count()); };
  runtime_->block_on(keepalive_peer(a_.registry, b_.id));
  runtime_->block_on(keepalive_peer(b_.registry, a_.id));
  EXPECT_EQ(a_.registry.find_connection(b_.id), lost);
  EXPECT_EQ(state_of(b_, a_.id), WrtcConnectionState::Answering);
  EXPECT_EQ(a_.device_lists, 0);

  // Given up: the records go, the offer's request id is free again, and the
  // device list asked for brings a new offer if the device is still there.
  a_.registry.clock = [offered] { return DateTime::from_unix(offered.seconds + kConnectionOpenTime.count() + 1); };
  b_.registry.clock = [answered] { return DateTime::from_unix(answered.seconds + kConnectionOpenTime.count() + 1); };
  runtime_->block_on(keepalive_peer(a_.registry, b_.id));
  runtime_->block_on(keepalive_peer(b_.registry, a_.id));
  EXPECT_EQ(a_.registry.find_connection(b_.id), nullptr);
  EXPECT_EQ(a_.app->pending_peer_request_count(), 0u);
  EXPECT_EQ(a_.device_lists, 1);
  EXPECT_EQ(b_.registry.find_connection(a_.id), nullptr);
  EXPECT_EQ(b_.device_lists, 1);
  // The answering side may offer itself now.
  b_.registry.clock = nullptr;
  EXPECT_TRUE(initiate(b_, a_.id).has_value());
}

TEST_F(Handshake, AnOfferSupersededOrEchoedFreesItsRequestId) {
  relay_drops_ = true;
  // Superseded: the peer's offer replaces this side's own, which will get
  // no answer.
  ASSERT_TRUE(initiate(b_, a_.id).has_value());
  std::optional<std::string> theirs = runtime_->block_on(local_description_json(b_.registry.find_connection(a_.id)->platform));
  ASSERT_TRUE(theirs.has_value());
  ASSERT_TRUE(initiate(a_, b_.id).has_value());
  EXPECT_EQ(a_.app->pending_peer_request_count(), 1u);
  const DateTime later = DateTime::from_unix(DateTime::now().seconds + kOfferMeetingTime.count() + 1);
  a_.registry.clock = [later] { return later; };
  std::optional<PeerResponse> answer = runtime_->block_on(answer_handshake(*a_.app, a_.registry, *theirs, b_.id));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(state_of(a_, b_.id), WrtcConnectionState::Answering);
  EXPECT_EQ(a_.app->pending_peer_request_count(), 0u);
  a_.registry.mark_connection_dead(b_.id);
  a_.registry.clock = nullptr;

  // Echoed: this side's own offer comes back from the relay.
  ASSERT_TRUE(initiate(a_, b_.id).has_value());
  EXPECT_EQ(a_.app->pending_peer_request_count(), 1u);
  std::optional<std::string> ours = runtime_->block_on(local_description_json(a_.registry.find_connection(b_.id)->platform));
  ASSERT_TRUE(ours.has_value());
  EXPECT_FALSE(runtime_->block_on(answer_handshake(*a_.app, a_.registry, *ours, b_.id)).has_value());
  EXPECT_EQ(a_.registry.find_connection(b_.id), nullptr);
  EXPECT_EQ(a_.app->pending_peer_request_count(), 0u);
}

TEST_F(Handshake, FailurePaths) {
  // Any record refuses a new offer, a dead one included.
  PlatformWrtcConnection bare;
  bare.peer_binding = std::make_shared<PeerBinding>(2);
  a_.registry.register_connection(2, std::make_shared<WrtcConnection>(bare, WrtcConnectionState::Dead));
  EXPECT_EQ(initiate(a_, 2), std::unexpected(InitiateError{InitiateFailure::AlreadyInitiating, {}}));

  // An offer that is no description is refused, and the earlier record is
  // gone all the same.
  ::testing::internal::CaptureStderr();
  std::optional<PeerResponse> refused = runtime_->block_on(answer_handshake(*a_.app, a_.registry, "{}", 2));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(refused, PeerResponse{PeerResponse::WrtcHandshakeFailed{}});
  EXPECT_EQ(a_.registry.find_connection(2), nullptr);
  EXPECT_FALSE(bare.peer_binding->current().has_value());

  // With no way to the peer the offer fails; the record stays and its id
  // is not left pending.
  relay_open_ = false;
  EXPECT_EQ(initiate(a_, 2), std::unexpected(InitiateError{InitiateFailure::SendFailed, {}}));
  EXPECT_EQ(state_of(a_, 2), WrtcConnectionState::Initiating);
  EXPECT_EQ(a_.app->pending_peer_request_count(), 0u);

  // An answer that cannot be applied gives the connection up.
  runtime_->block_on(apply_handshake_answer(*a_.app, a_.registry, 2, PeerResponse::WrtcHandshake{"{}"}));
  EXPECT_EQ(a_.registry.find_connection(2), nullptr);

  // The peer's refusal: with no connection a new offer is made, with one it
  // is given up.
  runtime_->block_on(handle_handshake_failed(*a_.app, a_.registry, 2));
  EXPECT_EQ(state_of(a_, 2), WrtcConnectionState::Initiating);
  runtime_->block_on(handle_handshake_failed(*a_.app, a_.registry, 2));
  EXPECT_EQ(a_.registry.find_connection(2), nullptr);
}

TEST_F(Handshake, EventsOfAReplacedConnectionLeaveTheRegistryAlone) {
  PlatformWrtcConnection bare;
  bare.peer_binding = std::make_shared<PeerBinding>(2);
  auto record = std::make_shared<WrtcConnection>(bare, WrtcConnectionState::Answering);
  a_.registry.register_connection(2, record);
  const WrtcConnectionId current = bare.id();
  const WrtcConnectionId stale = current + 1;
  auto event = [&](WrtcConnectionId connection, auto what) {
    runtime_->block_on(handle_connection_event(*a_.app, a_.registry, WrtcEvent{connection, bare.peer_binding, what}));
  };

  event(stale, WrtcEvent::ChannelOpen{});
  EXPECT_EQ(state_of(a_, 2), WrtcConnectionState::Answering);
  event(current, WrtcEvent::ChannelOpen{});
  EXPECT_EQ(state_of(a_, 2), WrtcConnectionState::Connected);

  event(current, WrtcEvent::ConnectionStateChanged{2, WrtcPeerConnectionState::Disconnected});
  EXPECT_EQ(a_.device_lists, 0);
  event(stale, WrtcEvent::ConnectionStateChanged{2, WrtcPeerConnectionState::Closed});
  EXPECT_EQ(state_of(a_, 2), WrtcConnectionState::Connected);
  EXPECT_EQ(a_.device_lists, 1);
  event(current, WrtcEvent::ConnectionStateChanged{2, WrtcPeerConnectionState::Failed});
  EXPECT_EQ(a_.registry.find_connection(2), nullptr);
  EXPECT_EQ(record->state(), WrtcConnectionState::Dead);
  EXPECT_EQ(a_.device_lists, 2);
  // With no record at all the device list is still asked for.
  event(current, WrtcEvent::ConnectionStateChanged{2, WrtcPeerConnectionState::Closed});
  EXPECT_EQ(a_.device_lists, 3);
}

}  // namespace
}  // namespace quorvel
