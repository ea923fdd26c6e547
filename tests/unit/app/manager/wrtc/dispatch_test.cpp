#include "app/manager/wrtc/dispatch.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "app/manager/wrtc/send.hpp"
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
  WrtcConnection record(PlatformWrtcConnection{}, WrtcConnectionState::Connected);
  auto a = split(request(1), 10, 3);
  auto b = split(request(2), 11, 2);
  EXPECT_FALSE(add_multipart_part(record, a[2], kT0));
  EXPECT_FALSE(add_multipart_part(record, b[1], kT0));
  EXPECT_FALSE(add_multipart_part(record, a[0], kT0));
  // A part seen again is not stored twice and so cannot spoil the message.
  EXPECT_FALSE(add_multipart_part(record, a[0], kT0));
  EXPECT_EQ(record.multipart_buffers.at(10).parts.size(), 2u);
  EXPECT_EQ(add_multipart_part(record, b[0], kT0), request(2));
  EXPECT_EQ(add_multipart_part(record, a[1], kT0), request(1));
  EXPECT_TRUE(record.multipart_buffers.empty());
  // A duplicate after completion starts a buffer that never completes alone.
  EXPECT_FALSE(add_multipart_part(record, a[1], kT0));
}

TEST(MultipartReassembly, BadIndicesAreDroppedAtOnce) {
  WrtcConnection record(PlatformWrtcConnection{}, WrtcConnectionState::Connected);
  EXPECT_FALSE(add_multipart_part(record, part(1, 1, 0, {1}), kT0));
  EXPECT_FALSE(add_multipart_part(record, part(1, 0, 3, {1}), kT0));
  EXPECT_FALSE(add_multipart_part(record, part(1, 4, 3, {1}), kT0));
  EXPECT_TRUE(record.multipart_buffers.empty());
  // Beyond the count of the message's first part.
  EXPECT_FALSE(add_multipart_part(record, part(2, 1, 2, {0x09}), kT0));
  EXPECT_FALSE(add_multipart_part(record, part(2, 3, 5, {1}), kT0));
  EXPECT_EQ(record.multipart_buffers.at(2).parts.size(), 1u);
  // A message that joins to bytes that do not decode is dropped with its buffer.
  EXPECT_FALSE(add_multipart_part(record, part(2, 2, 2, {0xff, 0xff}), kT0));
  EXPECT_TRUE(record.multipart_buffers.empty());
}

TEST(MultipartReassembly, BuffersAreBoundedInNumberSizeAndAge) {
  WrtcConnection record(PlatformWrtcConnection{}, WrtcConnectionState::Connected);
  for (std::uint16_t id = 0; id < 100; ++id) {
    (void)add_multipart_part(record, part(id, 1, 2, {1}), DateTime::from_unix(kT0.seconds + id / 2));
  }
  ASSERT_EQ(record.multipart_buffers.size(), kMaxMultipartBuffers);
  // The least recently changed made room.
  EXPECT_FALSE(record.multipart_buffers.contains(35));
  EXPECT_TRUE(record.multipart_buffers.contains(36));

  // Buffers idle for more than a minute go with the next part.
  (void)add_multipart_part(record, part(500, 1, 2, {1}), DateTime::from_unix(kT0.seconds + 49 + 61));
  EXPECT_EQ(record.multipart_buffers.size(), 1u);

  // 80 MiB of parts at most: the oldest gives way to the newest.
  WrtcConnection full(PlatformWrtcConnection{}, WrtcConnectionState::Connected);
  const Bytes ten_mib(10u * 1024u * 1024u, 7);
  for (std::uint16_t id = 0; id < 9; ++id) (void)add_multipart_part(full, part(id, 1, 2, ten_mib), DateTime::from_unix(kT0.seconds + id));
  EXPECT_EQ(full.multipart_buffers.size(), 8u);
  EXPECT_FALSE(full.multipart_buffers.contains(0));
  EXPECT_FALSE(add_multipart_part(full, part(99, 1, 2, Bytes(kMaxMultipartBytes + 1, 0)), DateTime::from_unix(kT0.seconds + 9)));
  EXPECT_FALSE(full.multipart_buffers.contains(99));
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
  EXPECT_FALSE(record_->last_received.has_value());

  handle(PeerMessage{PeerMessage::Pong{}}, false);
  EXPECT_EQ(record_->last_received, kT0);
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
  {
    std::unique_lock guard(record_->lock);
    record_->state = WrtcConnectionState::Dead;
  }
  handle(PeerMessage{parts[2]}, false);
  EXPECT_TRUE(app_.peer_request_id_pending(9));
  {
    std::unique_lock guard(record_->lock);
    record_->state = WrtcConnectionState::Connected;
  }
  handle(PeerMessage{parts[2]}, false);
  EXPECT_EQ(app_.take_awaited_response(9), answer);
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
  EXPECT_TRUE(record_->multipart_buffers.empty());
}

TEST_F(Dispatch, UndecodableChannelBytesAreDropped) {
  runtime_.block_on(channel_message_task(app_, registry_, 5, Bytes{0xff, 0x01}));
  EXPECT_FALSE(record_->last_received.has_value());
  runtime_.block_on(channel_message_task(app_, registry_, 5, encode_peer_message(PeerMessage{PeerMessage::Ping{}})));
  EXPECT_EQ(record_->last_received, kT0);
  EXPECT_EQ(relayed_.size(), 1u);
}

}  // namespace
}  // namespace quorvel
