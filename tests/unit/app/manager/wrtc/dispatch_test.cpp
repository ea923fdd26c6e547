#include "app/manager/wrtc/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "app/manager/wrtc/send.hpp"
#include "platform/linux/line_limit.hpp"
#include "platform/linux/runtime.hpp"

namespace quorvel {
namespace {

const DateTime kT0 = DateTime::from_unix(1'700'000'000);

MultipartPart part(std::uint16_t id, std::uint16_t index, std::uint16_t count, Bytes data) {
  return MultipartPart{id, index, count, std::move(data)};
}

// The parts of `message` split in `count` nearly equal slices.
std::vector<MultipartPart> split(const PeerMessage& message, std::uint16_t id, std::uint16_t count) {
  Bytes bytes = encode_peer_message(message);
  std::vector<MultipartPart> parts;
  std::size_t step = (bytes.size() + count - 1) / count;
  for (std::uint16_t i = 0; i < count; ++i) {
    std::size_t from = std::min(bytes.size(), i * step);
    std::size_t to = std::min(bytes.size(), from + step);
    parts.push_back(part(id, i + 1, count, Bytes(bytes.begin() + from, bytes.begin() + to)));
  }
  return parts;
}

PeerMessage request(std::uint16_t id) {
  return PeerMessage{PeerMessage::Request{id, PeerRequest{PeerRequest::ReadPreviewContent{id}}}};
}

TEST(MultipartReassembly, OutOfOrderInterleavedAndDuplicatedPartsJoinOnce) {
  WrtcConnection::Guarded record;
  auto a = split(request(1), 10, 3);
  auto b = split(request(2), 11, 2);
  EXPECT_FALSE(add_multipart_part(record.multipart_buffers, a[2], kT0));
  EXPECT_FALSE(add_multipart_part(record.multipart_buffers, b[1], kT0));
  EXPECT_FALSE(add_multipart_part(record.multipart_buffers, a[0], kT0));
  // A part seen again is not stored twice and so cannot spoil the message.
  EXPECT_FALSE(add_multipart_part(record.multipart_buffers, a[0], kT0));
  EXPECT_EQ(record.multipart_buffers.by_id.at(10).parts.size(), 2u);
  EXPECT_EQ(add_multipart_part(record.multipart_buffers, b[0], kT0), request(2));
  EXPECT_EQ(add_multipart_part(record.multipart_buffers, a[1], kT0), request(1));
  EXPECT_TRUE(record.multipart_buffers.by_id.empty());
  // What completed no longer counts against the bounds.
  EXPECT_EQ(record.multipart_buffers.parts, 0u);
  EXPECT_EQ(record.multipart_buffers.bytes, 0u);
  // A duplicate after completion starts a buffer that never completes alone.
  EXPECT_FALSE(add_multipart_part(record.multipart_buffers, a[1], kT0));
}

TEST(MultipartReassembly, BadIndicesAreDroppedAtOnce) {
  WrtcConnection::Guarded record;
  EXPECT_FALSE(add_multipart_part(record.multipart_buffers, part(1, 1, 0, {1}), kT0));
  EXPECT_FALSE(add_multipart_part(record.multipart_buffers, part(1, 0, 3, {1}), kT0));
  EXPECT_FALSE(add_multipart_part(record.multipart_buffers, part(1, 4, 3, {1}), kT0));
  EXPECT_TRUE(record.multipart_buffers.by_id.empty());
  // Beyond the count of the message's first part.
  EXPECT_FALSE(add_multipart_part(record.multipart_buffers, part(2, 1, 2, {0x09}), kT0));
  EXPECT_FALSE(add_multipart_part(record.multipart_buffers, part(2, 3, 5, {1}), kT0));
  EXPECT_EQ(record.multipart_buffers.by_id.at(2).parts.size(), 1u);
  // A message that joins to bytes that do not decode is dropped with its buffer.
  EXPECT_FALSE(add_multipart_part(record.multipart_buffers, part(2, 2, 2, {0xff, 0xff}), kT0));
  EXPECT_TRUE(record.multipart_buffers.by_id.empty());
}

TEST(MultipartReassembly, BuffersAreBoundedInNumberSizeAndAge) {
  WrtcConnection::Guarded record;
  for (std::uint16_t id = 0; id < 100; ++id) {
    (void)add_multipart_part(record.multipart_buffers, part(id, 1, 2, {1}), DateTime::from_unix(kT0.seconds + id / 2));
  }
  ASSERT_EQ(record.multipart_buffers.by_id.size(), kMaxMultipartBuffers);
  // The least recently changed made room.
  EXPECT_FALSE(record.multipart_buffers.by_id.contains(35));
  EXPECT_TRUE(record.multipart_buffers.by_id.contains(36));

  // Buffers idle for more than a minute go with the next part.
  (void)add_multipart_part(record.multipart_buffers, part(500, 1, 2, {1}), DateTime::from_unix(kT0.seconds + 49 + 61));
  EXPECT_EQ(record.multipart_buffers.by_id.size(), 1u);

  // 80 MiB of parts at most: the oldest gives way to the newest.
  WrtcConnection::Guarded full;
  const Bytes ten_mib(10u * 1024u * 1024u, 7);
  for (std::uint16_t id = 0; id < 9; ++id) (void)add_multipart_part(full.multipart_buffers, part(id, 1, 2, ten_mib), DateTime::from_unix(kT0.seconds + id));
  EXPECT_EQ(full.multipart_buffers.by_id.size(), 8u);
  EXPECT_FALSE(full.multipart_buffers.by_id.contains(0));
  EXPECT_FALSE(add_multipart_part(full.multipart_buffers, part(99, 1, 2, Bytes(kMaxMultipartBytes + 1, 0)), DateTime::from_unix(kT0.seconds + 9)));
  EXPECT_FALSE(full.multipart_buffers.by_id.contains(99));
}

TEST(MultipartReassembly, EmptyPartsAreBoundedByTheirCount) {
  // Parts without data weigh nothing in bytes: two messages of the highest
  // part count, all parts but the last, cannot all be held.
  WrtcConnection::Guarded record;
  for (std::uint16_t id = 1; id <= 2; ++id) {
    for (std::uint16_t index = 1; index < 65535; ++index) {
      (void)add_multipart_part(record.multipart_buffers, part(id, index, 65535, {}), DateTime::from_unix(kT0.seconds + id));
    }
  }
  EXPECT_LE(record.multipart_buffers.parts, kMaxMultipartHeldParts);
  EXPECT_EQ(record.multipart_buffers.bytes, 0u);
  // The older message made room for the newer, which is held whole.
  EXPECT_FALSE(record.multipart_buffers.by_id.contains(1));
  EXPECT_EQ(record.multipart_buffers.by_id.at(2).parts.size(), 65534u);
}

// An App and a registry whose relay records what it is handed.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.relay = [this](std::uint64_t peer_id, Bytes payload) {
      std::lock_guard guard(mutex_);
      relayed_.emplace_back(peer_id, *decode_peer_message(payload));
      return false;
    };
    registry_.clock = [] { return kT0; };
    PlatformWrtcConnection platform;
    platform.peer_binding = std::make_shared<PeerBinding>(5);
    record_ = std::make_shared<WrtcConnection>(std::move(platform), WrtcConnectionState::Connected);
    registry_.register_connection(5, record_);
  }
  void handle(PeerMessage message, bool relayed, std::uint64_t peer_id = 5) {
    runtime_.block_on(handle_peer_message(app_, registry_, peer_id, std::move(message), relayed));
  }

  Runtime runtime_{2};
  App app_{SqlCatalogue{}, "fingerprint", std::nullopt};
  WrtcManager registry_;
  std::shared_ptr<WrtcConnection> record_;
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, PeerMessage>> relayed_;
};

TEST_F(Dispatch, APingIsAnsweredAndOnlyChannelMessagesStampTheirArrival) {
  handle(PeerMessage{PeerMessage::Ping{}}, true);
  ASSERT_EQ(relayed_.size(), 1u);
  EXPECT_EQ(relayed_[0], (std::pair<std::uint64_t, PeerMessage>{5, PeerMessage{PeerMessage::Pong{}}}));
  EXPECT_FALSE(record_->read([](const WrtcConnection::Guarded& guarded) { return guarded.last_received; }).has_value());

  handle(PeerMessage{PeerMessage::Pong{}}, false);
  EXPECT_EQ(record_->read([](const WrtcConnection::Guarded& guarded) { return guarded.last_received; }), kT0);
  EXPECT_EQ(relayed_.size(), 1u);
}

TEST_F(Dispatch, AResponseIsTakenOnlyFromTheDeviceItsRequestWentTo) {
  ASSERT_TRUE(app_.reserve_peer_request_id(40, 5));
  app_.await_peer_response(40);
  const PeerResponse answer{PeerResponse::ReadPreviewContent{{1, 2}}};
  handle(PeerMessage{PeerMessage::Response{40, answer}}, true, 6);
  EXPECT_TRUE(app_.peer_request_id_pending(40));
  handle(PeerMessage{PeerMessage::Response{41, answer}}, true, 5);
  EXPECT_EQ(app_.take_awaited_response(40), std::nullopt);

  handle(PeerMessage{PeerMessage::Response{40, answer}}, true, 5);
  EXPECT_FALSE(app_.peer_request_id_pending(40));
  EXPECT_EQ(app_.take_awaited_response(40), answer);
}

TEST_F(Dispatch, AJoinedMessageIsHandledAndPartsNeedAConnectedRecord) {
  ASSERT_TRUE(app_.reserve_peer_request_id(9, 5));
  app_.await_peer_response(9);
  const PeerResponse answer{PeerResponse::ReadPreviewContent{Bytes(3000, 4)}};
  auto parts = split(PeerMessage{PeerMessage::Response{9, answer}}, 1, 3);
  handle(PeerMessage{parts[1]}, false);
  handle(PeerMessage{parts[0]}, false);
  record_->set_state(WrtcConnectionState::Dead);
  handle(PeerMessage{parts[2]}, false);
  EXPECT_TRUE(app_.peer_request_id_pending(9));
  record_->set_state(WrtcConnectionState::Connected);
  handle(PeerMessage{parts[2]}, false);
  EXPECT_EQ(app_.take_awaited_response(9), answer);
}

TEST_F(Dispatch, PartsOfTheRelayAndOfTheChannelAreNeverJoined) {
  // The server relays the head of a request "from" the device; the rest of it
  // comes on the channel under the same id: neither half completes.
  ASSERT_TRUE(app_.reserve_peer_request_id(9, 5));
  app_.await_peer_response(9);
  const PeerResponse answer{PeerResponse::ReadPreviewContent{Bytes(3000, 4)}};
  auto parts = split(PeerMessage{PeerMessage::Response{9, answer}}, 1, 2);
  handle(PeerMessage{parts[0]}, true);
  handle(PeerMessage{parts[1]}, false);
  EXPECT_TRUE(app_.peer_request_id_pending(9));
  EXPECT_EQ(record_->read([](const WrtcConnection::Guarded& guarded) { return guarded.relayed_multipart_buffers.by_id.size(); }), 1u);
  EXPECT_EQ(record_->read([](const WrtcConnection::Guarded& guarded) { return guarded.multipart_buffers.by_id.size(); }), 1u);
  // Each path completes its own.
  handle(PeerMessage{parts[1]}, true);
  EXPECT_EQ(app_.take_awaited_response(9), answer);
  EXPECT_TRUE(record_->read([](const WrtcConnection::Guarded& guarded) { return guarded.relayed_multipart_buffers.by_id.empty(); }));
  EXPECT_EQ(record_->read([](const WrtcConnection::Guarded& guarded) { return guarded.multipart_buffers.by_id.size(); }), 1u);
}

TEST_F(Dispatch, AJoinedMessageThatIsItselfAPartIsDroppedWithALine) {
  // A split Ping is answered; the same part split once more is not handled
  // again, however deep a peer nests it.
  PeerMessage once{part(3, 1, 1, encode_peer_message(PeerMessage{PeerMessage::Ping{}}))};
  PeerMessage twice{part(2, 1, 1, encode_peer_message(once))};
  ::testing::internal::CaptureStderr();
  handle(once, true);
  handle(twice, true);
  handle(PeerMessage{part(1, 1, 1, encode_peer_message(twice))}, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[wrtc] dropped a split message from device 5 that holds a part of another\n"
            "[wrtc] dropped a split message from device 5 that holds a part of another\n");
  EXPECT_EQ(relayed_.size(), 1u);
  EXPECT_TRUE(record_->read([](const WrtcConnection::Guarded& guarded) { return guarded.multipart_buffers.by_id.empty(); }));

  // By the hundred, they leave a few lines, not one each.
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 200; ++i) handle(twice, true);
  std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_LE(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')), kLineBurst);
}

TEST_F(Dispatch, UndecodableChannelBytesAreDropped) {
  runtime_.block_on(channel_message_task(app_, registry_, 5, Bytes{0xff, 0x01}));
  EXPECT_FALSE(record_->read([](const WrtcConnection::Guarded& guarded) { return guarded.last_received; }).has_value());
  runtime_.block_on(channel_message_task(app_, registry_, 5, encode_peer_message(PeerMessage{PeerMessage::Ping{}})));
  EXPECT_EQ(record_->read([](const WrtcConnection::Guarded& guarded) { return guarded.last_received; }), kT0);
  EXPECT_EQ(relayed_.size(), 1u);
}

}  // namespace
}  // namespace quorvel
