#include "platform/linux/wrtc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "unit/support/wrtc_pair.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

asio::awaitable<AsyncMutex::Guard> take_lock(PlatformWrtcConnection connection) {
  co_return co_await peer_connection_lock(connection).lock();
}

// Two connections on loopback, the offering one (`a`, serving peer 2) and the
// answering one (`b`, serving peer 1), each with its recorder.
class WrtcPair : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStderr(); }

  void TearDown() override {
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, expected_stderr_);
    release();
  }

  PlatformWrtcConnection create(std::uint64_t peer_id, std::shared_ptr<Peer> peer) { return pair_.create(peer_id, peer); }
  void create_both() { pair_.create_both(); }
  std::string offer() { return pair_.offer(); }
  std::string answer(const std::string& offer_text) { return pair_.answer(offer_text); }
  bool both_open() { return pair_.both_open(); }
  void connect() { pair_.connect(); }
  void release() { pair_.release(); }

  Runtime runtime_{4};
  LoopbackPair pair_{runtime_};
  std::shared_ptr<Peer>& peer_a_ = pair_.peer_a_;
  std::shared_ptr<Peer>& peer_b_ = pair_.peer_b_;
  std::optional<PlatformWrtcConnection>& a_ = pair_.a_;
  std::optional<PlatformWrtcConnection>& b_ = pair_.b_;
  std::string expected_stderr_;
};

TEST_F(WrtcPair, OfferAndAnswerOpenTheDataChannelBothWaysAndCloseReportsClosed) {
  create_both();
  peer_a_->forward_to(b_->commands, /*strip_prefix=*/true);

  std::string offer_text = offer();
  auto offer_parsed = parse_session_description(offer_text);
  ASSERT_TRUE(offer_parsed.has_value());
  EXPECT_EQ(offer_parsed->type, "offer");
  EXPECT_THAT(offer_parsed->sdp, HasSubstr("m=application"));
  EXPECT_THAT(offer_parsed->sdp, Not(HasSubstr("a=candidate")));

  std::string answer_text = answer(offer_text);
  EXPECT_EQ(parse_session_description(answer_text)->type, "answer");
  ASSERT_FALSE(runtime_.block_on(set_remote_description_blocking(*a_, answer_text)));
  peer_b_->forward_to(a_->commands, /*strip_prefix=*/false);
  EXPECT_EQ(signaling_state(*a_), WrtcSignalingState::Stable);
  ASSERT_TRUE(both_open());

  // The answer read back carries the candidates gathered by then, all of
  // them on loopback.
  ASSERT_TRUE(peer_b_->wait([](const Peer& p) { return p.gathering_done_; }));
  std::optional<std::string> read_back = runtime_.block_on(local_description_json(*b_));
  ASSERT_TRUE(read_back.has_value());
  auto read_back_parsed = parse_session_description(*read_back);
  EXPECT_EQ(read_back_parsed->type, "answer");
  EXPECT_THAT(read_back_parsed->sdp, HasSubstr("a=candidate"));
  for (const auto& candidate : peer_b_->snapshot([](Peer& p) { return p.candidates_; })) {
    EXPECT_THAT(candidate.candidate, ::testing::StartsWith("candidate:"));
    EXPECT_THAT(candidate.candidate, HasSubstr(" 127.0.0.1 "));
    EXPECT_EQ(candidate.sdp_mid, std::optional<std::string>(""));
    EXPECT_EQ(candidate.sdp_mline_index, std::optional<std::uint16_t>(0));
    EXPECT_FALSE(candidate.username_fragment.has_value());
  }

  // Bytes both ways, in order; a second message after the first. The
  // answering side's task has by then been handed the offering side's
  // candidates, every second one without its "candidate:", and the empty
  // one that ends them: a refusal would have ended the task.
  ASSERT_TRUE(peer_a_->wait([](const Peer& p) { return p.gathering_done_; }));
  Bytes big(1200, 0x5a);
  EXPECT_EQ(send_channel_bytes(a_->commands, bytes_of("from a")), 6u);
  EXPECT_EQ(send_channel_bytes(a_->commands, big), 1200u);
  EXPECT_EQ(send_channel_bytes(b_->commands, bytes_of("from b")), 6u);
  ASSERT_TRUE(peer_b_->wait([](const Peer& p) { return p.messages_.size() >= 2; }));
  ASSERT_TRUE(peer_a_->wait([](const Peer& p) { return p.messages_.size() >= 1; }));
  EXPECT_EQ(peer_b_->snapshot([](Peer& p) { return p.messages_; }), (std::vector<Bytes>{bytes_of("from a"), big}));
  EXPECT_EQ(peer_a_->snapshot([](Peer& p) { return p.messages_; }), (std::vector<Bytes>{bytes_of("from b")}));
  EXPECT_EQ(peer_b_->snapshot([](Peer& p) { return p.messages_before_open_; }), 0);
  EXPECT_EQ(peer_connection_state(*a_), WrtcPeerConnectionState::Connected);

  // Closing fires this connection's own "closed" event.
  ASSERT_TRUE(a_->commands.push(WrtcCommand{WrtcCommand::Close{}}));
  ASSERT_TRUE(peer_a_->wait([](const Peer& p) { return has_state(p, WrtcPeerConnectionState::Closed); }));
  EXPECT_EQ(signaling_state(*a_), WrtcSignalingState::Closed);
  // A closed connection takes no description.
  EXPECT_TRUE(runtime_.block_on(set_remote_description_blocking(*a_, answer_text)));
  // The task goes on after a Close.
  EXPECT_TRUE(send_channel_bytes(a_->commands, bytes_of("late")).has_value());

  // Every event names its own connection, and the state events their peer.
  const WrtcConnectionId id_a = a_->id();
  const WrtcConnectionId id_b = b_->id();
  EXPECT_NE(id_a, id_b);
  for (WrtcConnectionId id : peer_a_->snapshot([](Peer& p) { return p.connection_ids_; })) EXPECT_EQ(id, id_a);
  for (WrtcConnectionId id : peer_b_->snapshot([](Peer& p) { return p.connection_ids_; })) EXPECT_EQ(id, id_b);
  for (std::uint64_t peer : peer_a_->snapshot([](Peer& p) { return p.state_peer_ids_; })) EXPECT_EQ(peer, 2u);
}

// The stack's signalling thread hands every connection its incoming
// messages. A long send to a peer that keeps up (here the other connection,
// on the same threads) must leave it free between calls: a message from the
// peer arrives while most of the send is still queued, not after it.
TEST_F(WrtcPair, MessagesComeInWhileALongSendIsStillQueued) {
  connect();
  const Bytes part(1200, 0x33);
  constexpr int kParts = 3000;
  for (int i = 0; i < kParts; ++i) ASSERT_TRUE(send_channel_bytes(a_->commands, part, 7).has_value());
  ASSERT_TRUE(send_channel_bytes(b_->commands, bytes_of("ping")).has_value());
  ASSERT_TRUE(peer_a_->wait([](const Peer& p) { return !p.messages_.empty(); }));
  EXPECT_GT(a_->commands.room().queued_bytes(), kParts * part.size() / 2);
  ASSERT_TRUE(peer_b_->wait([](const Peer& p) { return p.messages_.size() == kParts; }, 60s));
  EXPECT_EQ(peer_a_->snapshot([](Peer& p) { return p.messages_; }), (std::vector<Bytes>{bytes_of("ping")}));
}

TEST_F(WrtcPair, CandidatesBeforeTheRemoteDescriptionAreHeldAndApplied) {
  create_both();
  // Only the answering side's candidates travel, and all of them reach the
  // offering side's task before its remote description is set: the
  // connection can only come up if they were kept.
  peer_b_->forward_to(a_->commands);
  std::string answer_text = answer(offer());
  ASSERT_TRUE(peer_b_->wait([](const Peer& p) { return p.gathering_done_; }));
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(runtime_.block_on(set_remote_description_blocking(*a_, answer_text)));
  ASSERT_TRUE(both_open());
  EXPECT_TRUE(send_channel_bytes(a_->commands, bytes_of("kept")).has_value());
  ASSERT_TRUE(peer_b_->wait([](const Peer& p) { return p.messages_.size() == 1; }));
}

TEST_F(WrtcPair, RefusedCandidatesAreDroppedWithALineAndTheTaskGoesOn) {
  create_both();
  peer_b_->forward_to(a_->commands);
  // Held until the answer is applied, and refused then.
  ASSERT_TRUE(a_->commands.push(WrtcCommand{WrtcCommand::AddIceCandidate{{"candidate:not a candidate", "", 0, {}}}}));
  std::string answer_text = answer(offer());
  ASSERT_TRUE(peer_b_->wait([](const Peer& p) { return p.gathering_done_; }));
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(runtime_.block_on(set_remote_description_blocking(*a_, answer_text)));
  ASSERT_TRUE(both_open());
  // Refused by the task itself, on the open connection.
  ASSERT_TRUE(a_->commands.push(WrtcCommand{WrtcCommand::AddIceCandidate{{"candidate:1 1 udp", "", 0, {}}}}));
  EXPECT_TRUE(send_channel_bytes(a_->commands, bytes_of("still sent")).has_value());
  ASSERT_TRUE(peer_b_->wait([](const Peer& p) { return p.messages_.size() == 1; }));
  EXPECT_EQ(peer_b_->snapshot([](Peer& p) { return p.messages_; }), (std::vector<Bytes>{bytes_of("still sent")}));

  std::string errors = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
  for (std::size_t at = 0; at < errors.size(); at = errors.find('\n', at) + 1) {
    EXPECT_EQ(errors.compare(at, 39, "[wrtc] dropped a remote ICE candidate: "), 0) << errors;
  }
}

TEST_F(WrtcPair, CloseOnANeverOpenedChannelClosesNothing) {
  create_both();
  (void)offer();
  ASSERT_TRUE(a_->commands.push(WrtcCommand{WrtcCommand::Close{}}));
  ASSERT_TRUE(a_->commands.push(WrtcCommand{WrtcCommand::Close{}}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer_connection_state(*a_), WrtcPeerConnectionState::New);
  EXPECT_EQ(signaling_state(*a_), WrtcSignalingState::HaveLocalOffer);
  EXPECT_TRUE(send_channel_bytes(a_->commands, bytes_of("still queued")).has_value());
  EXPECT_FALSE(peer_a_->snapshot([](Peer& p) { return has_state(p, WrtcPeerConnectionState::Closed); }));
}

TEST_F(WrtcPair, ASecondIncomingChannelIsAttachedButGetsNoCommandTask) {
  connect();
  // A second offer opens a second channel on the live connection: each side
  // attaches it, and each second command task gives up.
  ASSERT_TRUE(runtime_.block_on(create_offer(*a_)).has_value());
  ASSERT_TRUE(peer_b_->wait([](const Peer& p) { return p.opens_ == 2; }));
  ASSERT_TRUE(peer_a_->wait([](const Peer& p) { return p.opens_ == 2; }));
  // The first channel and its tasks go on as before.
  EXPECT_TRUE(send_channel_bytes(b_->commands, bytes_of("still here")).has_value());
  ASSERT_TRUE(peer_a_->wait([](const Peer& p) { return p.messages_.size() == 1; }));
  std::this_thread::sleep_for(50ms);
  expected_stderr_ = "[linux/wrtc] on_data_channel called twice\n[linux/wrtc] on_data_channel called twice\n";
}

TEST_F(WrtcPair, RemoteDescriptionIsRefusedWithoutAMessage) {
  create_both();
  std::string offer_text = offer();
  // Not a session description.
  EXPECT_TRUE(runtime_.block_on(set_remote_description_blocking(*b_, "{}")));
  EXPECT_TRUE(runtime_.block_on(set_remote_description_blocking(*b_, "not json")));
  EXPECT_EQ(signaling_state(*b_), WrtcSignalingState::Stable);
  // The connection is in use at this moment.
  {
    AsyncMutex::Guard held = runtime_.block_on(take_lock(*b_));
    EXPECT_TRUE(runtime_.block_on(set_remote_description_blocking(*b_, offer_text)));
  }
  EXPECT_EQ(signaling_state(*b_), WrtcSignalingState::Stable);
  // The stack refuses: the offering side cannot take its own offer back as
  // the remote one.
  EXPECT_TRUE(runtime_.block_on(set_remote_description_blocking(*a_, offer_text)));
  EXPECT_EQ(signaling_state(*a_), WrtcSignalingState::HaveLocalOffer);
  // With the lock free again, the same offer is taken.
  EXPECT_FALSE(runtime_.block_on(set_remote_description_blocking(*b_, offer_text)));
  EXPECT_EQ(signaling_state(*b_), WrtcSignalingState::HaveRemoteOffer);
}

TEST_F(WrtcPair, LocalDescriptionNeedsASessionDescription) {
  create_both();
  EXPECT_EQ(runtime_.block_on(local_description_json(*a_)), std::nullopt);
  EXPECT_EQ(runtime_.block_on(create_answer(*a_)), std::nullopt);
  EXPECT_FALSE(runtime_.block_on(apply_local_description(*a_, R"({"type":"offer"})")));
  // The JSON form with SDP that the stack refuses: handed over, outcome not
  // looked at.
  EXPECT_TRUE(runtime_.block_on(apply_local_description(*a_, R"({"type":"offer","sdp":"not sdp"})")));
  EXPECT_EQ(signaling_state(*a_), WrtcSignalingState::Stable);
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, "[wrtc][json] missing field `sdp`\n");
  ::testing::internal::CaptureStderr();
}

}  // namespace
}  // namespace quorvel
