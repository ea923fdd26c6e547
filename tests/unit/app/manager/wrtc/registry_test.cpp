#include "app/manager/wrtc/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/config.hpp"
#include "platform/linux/runtime.hpp"
#include "unit/support/wrtc_pair.hpp"
#include "unit/support/bare_record.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

using testing::bare_record;

RTCIceCandidateInit candidate(std::string text) { return RTCIceCandidateInit{std::move(text), "", 0, {}}; }

TEST(WrtcRegistry, LooksUpAndCollectsOnlyConnectedPeers) {
  WrtcManager manager;
  EXPECT_EQ(manager.find_connection(7), nullptr);
  EXPECT_TRUE(manager.collect_connected_peer_ids().empty());

  manager.register_connection(1, bare_record(1, WrtcConnectionState::Initiating));
  manager.register_connection(2, bare_record(2, WrtcConnectionState::Answering));
  manager.register_connection(3, bare_record(3, WrtcConnectionState::Connected));
  manager.register_connection(4, bare_record(4, WrtcConnectionState::Connected));
  manager.register_connection(5, bare_record(5, WrtcConnectionState::Dead));

  std::vector<std::uint64_t> connected = manager.collect_connected_peer_ids();
  std::sort(connected.begin(), connected.end());
  EXPECT_EQ(connected, (std::vector<std::uint64_t>{3, 4}));
  // A dead record is still found.
  ASSERT_NE(manager.find_connection(5), nullptr);
  EXPECT_EQ(manager.find_connection(5)->state(), WrtcConnectionState::Dead);
  EXPECT_EQ(manager.find_connection(6), nullptr);
}

TEST(WrtcRegistry, RegisteringReplacesAndReleasesTheEarlierRecord) {
  Runtime runtime(2);
  WrtcManager manager;
  auto first = bare_record(9);
  // The keepalive of the first record: a task that ticks until it is aborted.
  first->keepalive_task = runtime.block_on([]() -> asio::awaitable<TaskHandle> {
    co_return run_every(10ms, []() -> asio::awaitable<void> { co_return; });
  }());
  TaskHandle keepalive = *first->keepalive_task;
  std::weak_ptr<WrtcConnection> first_gone = first;
  manager.register_connection(9, std::move(first));

  auto second = bare_record(9, WrtcConnectionState::Answering);
  WrtcConnection* second_address = second.get();
  manager.register_connection(9, std::move(second));
  EXPECT_EQ(manager.find_connection(9).get(), second_address);
  EXPECT_TRUE(first_gone.expired());
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!keepalive.is_finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(keepalive.is_finished());
}

TEST(WrtcRegistry, MarkingDeadRemovesUnbindsAndIsHarmlessTwice) {
  WrtcManager manager;
  auto record = bare_record(4, WrtcConnectionState::Connected);
  std::shared_ptr<PeerBinding> binding = record->platform.peer_binding;
  manager.register_connection(4, record);

  manager.mark_connection_dead(4);
  EXPECT_EQ(manager.find_connection(4), nullptr);
  EXPECT_EQ(binding->current(), std::nullopt);
  // The record keeps its state; the command queue is gone, so closing did
  // nothing further.
  EXPECT_EQ(record->state(), WrtcConnectionState::Connected);
  manager.mark_connection_dead(4);
  manager.mark_connection_dead(5);
  close_connection(*record);
  EXPECT_EQ(manager.find_connection(4), nullptr);
}

TEST(WrtcRegistry, HeldCandidatesAreTakenInOrderAndBounded) {
  WrtcManager manager;
  EXPECT_TRUE(manager.take_pending_ice_candidates(1).empty());
  manager.queue_pending_ice_candidate(1, {true, candidate("candidate:local-1")});
  manager.queue_pending_ice_candidate(1, {false, candidate("candidate:remote-1")});
  manager.queue_pending_ice_candidate(2, {true, candidate("candidate:other")});
  manager.queue_pending_ice_candidate(1, {true, candidate("candidate:local-2")});
  EXPECT_EQ(manager.take_pending_ice_candidates(1),
            (std::vector<PendingIceCandidate>{{true, candidate("candidate:local-1")},
                                              {false, candidate("candidate:remote-1")},
                                              {true, candidate("candidate:local-2")}}));
  EXPECT_TRUE(manager.take_pending_ice_candidates(1).empty());

  // A peer cannot make the held remote candidates grow without bound; local
  // ones are ours and are all kept.
  for (int i = 0; i < 100; ++i) {
    manager.queue_pending_ice_candidate(3, {false, candidate(fmt::format("candidate:r{}", i))});
    manager.queue_pending_ice_candidate(3, {true, candidate(fmt::format("candidate:l{}", i))});
  }
  std::vector<PendingIceCandidate> held = manager.take_pending_ice_candidates(3);
  auto remote = std::count_if(held.begin(), held.end(), [](const PendingIceCandidate& e) { return !e.local; });
  EXPECT_EQ(remote, 64);
  EXPECT_EQ(held.size(), 164u);
  EXPECT_EQ(held.front().candidate.candidate, "candidate:r0");
}

TEST(WrtcRegistry, ConnectionsBeingOpenedAreBoundedAndUnlistedDevicesLeaveRoom) {
  WrtcManager manager;
  std::vector<OpeningSlot> held;
  for (std::size_t i = 0; i < kMaxOpeningUnlistedConnections; ++i) held.push_back(*manager.reserve_opening(false));
  EXPECT_FALSE(manager.reserve_opening(false).has_value());
  while (held.size() < kMaxOpeningConnections) held.push_back(*manager.reserve_opening(true));
  EXPECT_FALSE(manager.reserve_opening(true).has_value());
  // A place given back, by a connection that opened or went, is free again.
  held.erase(held.begin());
  EXPECT_TRUE(manager.reserve_opening(false).has_value());
}

TEST(WrtcRegistry, HandshakeLocksNobodyHoldsAreNotKept) {
  Runtime runtime{1};
  {
    WrtcManager manager;
    auto body = [&manager]() -> boost::asio::awaitable<void> {
      std::shared_ptr<AsyncMutex> kept = manager.handshake_lock(1);
      EXPECT_EQ(manager.handshake_lock(1), kept);
      for (std::uint64_t peer = 2; peer < 1000; ++peer) (void)manager.handshake_lock(peer);
      EXPECT_LE(manager.handshake_lock_count(), 2u);
      EXPECT_EQ(manager.handshake_lock(1), kept);
      co_return;
    };
    runtime.block_on(body());
  }
}

TEST(WrtcRegistry, ANewRecordDropsTheRemoteCandidatesOfTheOld) {
  WrtcManager manager;
  manager.register_connection(5, bare_record(5));
  manager.queue_pending_ice_candidate(5, {false, candidate("candidate:old-remote")});
  manager.queue_pending_ice_candidate(5, {true, candidate("candidate:local")});
  manager.register_connection(5, bare_record(5));
  EXPECT_EQ(manager.take_pending_ice_candidates(5),
            (std::vector<PendingIceCandidate>{{true, candidate("candidate:local")}}));
}

// Every operation at once from several threads, together with the path of a
// channel's opening (its binding, then the registry, then the record): none
// of them may deadlock, and the sanitizer build checks the rest.
TEST(WrtcRegistry, OperationsInTheirLockOrderRunConcurrently) {
  WrtcManager manager;
  constexpr std::uint64_t kPeers = 8;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int round = 0; !stop; ++round) {
      std::uint64_t peer = round % kPeers;
      manager.register_connection(peer, bare_record(peer));
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; !stop; ++round) manager.mark_connection_dead(round % kPeers);
  });
  threads.emplace_back([&] {
    while (!stop) (void)manager.collect_connected_peer_ids();
  });
  threads.emplace_back([&] {
    for (int round = 0; !stop; ++round) {
      std::uint64_t peer = round % kPeers;
      manager.queue_pending_ice_candidate(peer, {round % 2 == 0, candidate("candidate:x")});
      if (round % 7 == 0) (void)manager.take_pending_ice_candidates(peer);
    }
  });
  for (int opener = 0; opener < 2; ++opener) {
    threads.emplace_back([&] {
      for (int round = 0; !stop; ++round) {
        auto record = manager.find_connection(round % kPeers);
        if (!record) continue;
        std::shared_ptr<PeerBinding> binding = record->platform.peer_binding;
        record.reset();
        binding->while_bound([&manager](const std::optional<std::uint64_t>& peer) {
          if (!peer) return;
          if (auto current = manager.find_connection(*peer)) current->set_state(WrtcConnectionState::Connected);
        });
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  stop = true;
  for (auto& thread : threads) thread.join();
  for (std::uint64_t peer = 0; peer < kPeers; ++peer) manager.mark_connection_dead(peer);
  EXPECT_TRUE(manager.collect_connected_peer_ids().empty());
}

// Marking a live connection dead closes it at the stack, which reports the
// connection closed; its later channel messages still come, with an empty
// binding.
class WrtcRegistryLive : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  void TearDown() override {
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    pair_.release();
  }
  Runtime runtime_{4};
  LoopbackPair pair_{runtime_};
};

TEST_F(WrtcRegistryLive, MarkingALiveConnectionDeadClosesIt) {
  pair_.connect();
  WrtcManager manager;
  auto record = std::make_shared<WrtcConnection>(*pair_.a_, WrtcConnectionState::Connected);
  manager.register_connection(2, record);
  record.reset();
  manager.mark_connection_dead(2);
  EXPECT_EQ(pair_.a_->peer_binding->current(), std::nullopt);
  EXPECT_TRUE(pair_.peer_a_->wait([](const Peer& p) { return has_state(p, WrtcPeerConnectionState::Closed); }));
}

TEST(WrtcRegistryConfig, FollowsTheBuild) {
  WrtcConfig config = configured_wrtc_config();
  EXPECT_EQ(config.ice_server_urls, stun_server_urls());
  EXPECT_EQ(config.interfaces == WrtcInterfaces::LoopbackOnly, webrtc_loopback_only());
}

}  // namespace
}  // namespace quorvel
