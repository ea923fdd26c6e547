#include "app/manager/wrtc/send.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <numeric>

#include "unit/support/wrtc_pair.hpp"
#include "unit/support/bare_record.hpp"

namespace quorvel {
namespace {

// A Response whose whole encoded form is exactly `length` bytes.
PeerMessage message_of_length(std::size_t length) {
  PeerMessage message{PeerMessage::Response{7, PeerResponse{PeerResponse::ReadPreviewContent{}}}};
  const std::size_t bare = encode_peer_message(message).size();
  auto& bytes = std::get<PeerResponse::ReadPreviewContent>(
                    std::get<PeerMessage::Response>(message.value).response.value)
                    .bytes;
  // The length prefix of the bytes grows with them; settle it by trying.
  for (std::size_t guess = length > bare + 8 ? length - bare - 8 : 0; guess <= length; ++guess) {
    bytes.assign(guess, 0x41);
    if (encode_peer_message(message).size() == length) return message;
  }
  ADD_FAILURE() << "no message of " << length << " bytes";
  return message;
}

// What the relay was handed, by peer.
struct RelayLog {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, Bytes>> sent;
  bool fail = false;
  void attach(WrtcManager& registry) {
    registry.relay = [this](std::uint64_t peer_id, Bytes payload) {
      std::lock_guard guard(mutex);
      if (fail) return true;
      sent.emplace_back(peer_id, std::move(payload));
      return false;
    };
  }
};

using testing::bare_record;

TEST(MultipartSplit, CountsPartsOf1200Bytes) {
  EXPECT_EQ(multipart_part_count(16385), 14u);
  EXPECT_EQ(multipart_part_count(16800), 14u);
  EXPECT_EQ(multipart_part_count(16801), 15u);
  EXPECT_EQ(multipart_part_count(1200), 1u);
}

TEST(SendToPeer, EveryStateButConnectedRelaysTheWholeMessage) {
  for (WrtcConnectionState state :
       {WrtcConnectionState::Initiating, WrtcConnectionState::Answering, WrtcConnectionState::Dead}) {
    WrtcManager registry;
    RelayLog relay;
    relay.attach(registry);
    registry.register_connection(3, bare_record(3, state));
    PeerMessage big = message_of_length(40000);
    EXPECT_FALSE(send_to_peer(registry, big, 3));
    ASSERT_EQ(relay.sent.size(), 1u);
    EXPECT_EQ(relay.sent[0].first, 3u);
    EXPECT_EQ(decode_peer_message(relay.sent[0].second), big);
    EXPECT_FALSE(registry.find_connection(3)->read([](const WrtcConnection::Guarded& guarded) { return guarded.last_sent; }).has_value());
  }
}

TEST(SendToPeer, ARefusingQueueOrNoRecordRelaysAndNoSignallingIsAFailure) {
  WrtcManager registry;
  RelayLog relay;
  relay.attach(registry);
  // Connected, but its command task has ended.
  registry.register_connection(3, bare_record(3, WrtcConnectionState::Connected));
  EXPECT_FALSE(send_to_peer(registry, PeerMessage{PeerMessage::Ping{}}, 3));
  EXPECT_FALSE(send_to_peer(registry, PeerMessage{PeerMessage::Ping{}}, 4));
  EXPECT_EQ(relay.sent.size(), 2u);
  EXPECT_FALSE(registry.find_connection(3)->read([](const WrtcConnection::Guarded& guarded) { return guarded.last_sent; }).has_value());
  relay.fail = true;
  EXPECT_TRUE(send_to_peer(registry, PeerMessage{PeerMessage::Ping{}}, 4));
}

// A connected pair of real connections on loopback: what `registry` sends
// to peer 2 arrives at the answering connection's recorder.
class SendOverChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_.connect();
    record_ = std::make_shared<WrtcConnection>(*pair_.a_, WrtcConnectionState::Connected);
    registry_.register_connection(2, record_);
    relay_.attach(registry_);
    registry_.clock = [this] {
      ++clock_calls_;
      // Read before each part is queued: the part of this reading goes no further.
      if (clock_calls_ == stop_after_) record_->set_state(WrtcConnectionState::Dead);
      return DateTime::from_unix(1'700'000'000 + clock_calls_);
    };
  }
  void TearDown() override {
    registry_.remove_connection(2);
    record_.reset();
    pair_.release();
  }

  // The messages the other end received once `count` have come.
  std::vector<PeerMessage> received(std::size_t count) {
    EXPECT_TRUE(pair_.peer_b_->wait([&](const Peer& p) { return p.messages_.size() >= count; }));
    std::vector<PeerMessage> messages;
    for (const Bytes& bytes : pair_.peer_b_->snapshot([](Peer& p) { return p.messages_; })) {
      auto decoded = decode_peer_message(bytes);
      EXPECT_TRUE(decoded.has_value());
      if (decoded) messages.push_back(std::move(*decoded));
    }
    return messages;
  }

  Runtime runtime_{4};
  LoopbackPair pair_{runtime_};
  WrtcManager registry_;
  RelayLog relay_;
  std::shared_ptr<WrtcConnection> record_;
  int clock_calls_ = 0;
  int stop_after_ = -1;
};

TEST_F(SendOverChannel, SplitsAbove16384InNumberedPartsThatJoinToTheMessage) {
  struct Case {
    std::size_t length;
    std::size_t parts;
  };
  std::size_t total = 0;
  std::uint16_t expected_id = 0;
  for (Case c : {Case{16384, 1}, Case{16385, 14}, Case{16800, 14}, Case{16801, 15}}) {
    SCOPED_TRACE(c.length);
    PeerMessage message = message_of_length(c.length);
    ASSERT_FALSE(send_to_peer(registry_, message, 2));
    std::vector<PeerMessage> got = received(total + c.parts);
    ASSERT_EQ(got.size(), total + c.parts);
    if (c.parts == 1) {
      EXPECT_EQ(got[total], message);
    } else {
      ++expected_id;
      Bytes joined;
      for (std::size_t i = 0; i < c.parts; ++i) {
        const auto& part = std::get<PeerMessage::Multipart>(got[total + i].value);
        EXPECT_EQ(part.message_id, expected_id);
        EXPECT_EQ(part.part_index, i + 1);
        EXPECT_EQ(part.part_count, c.parts);
        EXPECT_EQ(part.data.size(), i + 1 < c.parts ? 1200u : c.length - 1200 * (c.parts - 1));
        joined.insert(joined.end(), part.data.begin(), part.data.end());
      }
      EXPECT_EQ(decode_peer_message(joined), message);
    }
    total += c.parts;
  }
  EXPECT_TRUE(relay_.sent.empty());
  EXPECT_EQ(record_->read([](const WrtcConnection::Guarded& guarded) { return guarded.last_sent; }), DateTime::from_unix(1'700'000'000 + clock_calls_));
}

TEST_F(SendOverChannel, TheCounterWrapsFrom65535To0) {
  record_->update([](WrtcConnection::Guarded& guarded) { guarded.multipart_counter = 65534; });
  ASSERT_FALSE(send_to_peer(registry_, message_of_length(17000), 2));
  ASSERT_FALSE(send_to_peer(registry_, message_of_length(17000), 2));
  // The two messages' parts may come interleaved, each message's in order.
  std::map<std::uint16_t, std::vector<std::uint16_t>> indices;
  for (const PeerMessage& got : received(30)) {
    const auto& part = std::get<PeerMessage::Multipart>(got.value);
    indices[part.message_id].push_back(part.part_index);
  }
  std::vector<std::uint16_t> in_order(15);
  std::iota(in_order.begin(), in_order.end(), std::uint16_t{1});
  EXPECT_EQ(indices, (std::map<std::uint16_t, std::vector<std::uint16_t>>{{65535, in_order}, {0, in_order}}));
}

TEST_F(SendOverChannel, LeavingConnectedMidPartsRelaysTheWholeMessage) {
  stop_after_ = 4;
  PeerMessage message = message_of_length(20000);
  ASSERT_FALSE(send_to_peer(registry_, message, 2));
  EXPECT_EQ(received(3).size(), 3u);
  ASSERT_EQ(relay_.sent.size(), 1u);
  EXPECT_EQ(decode_peer_message(relay_.sent[0].second), message);
}

}  // namespace
}  // namespace quorvel
