#include "app/manager/wrtc/peer_message.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

#include "unit/support/hex.hpp"
#include "unit/support/bytes.hpp"

// Under AddressSanitizer the sanitizer owns the allocator; elsewhere the
// test binary records the largest single request, so that a test can show a
// reader never reserves what the input cannot hold.
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_TRACKS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_TRACKS_ALLOCATIONS 0
#endif
#endif
#ifndef QUORVEL_TRACKS_ALLOCATIONS
#define QUORVEL_TRACKS_ALLOCATIONS 1
#endif

#if QUORVEL_TRACKS_ALLOCATIONS
namespace {
std::atomic<std::size_t> largest_allocation{0};

void note_allocation(std::size_t size) {
  std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}
// Out of line, so that the compiler does not pair an inlined free with the
// new expressions of other translation units.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t size) {
  note_allocation(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  note_allocation(size);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
#endif

namespace quorvel {

inline void PrintTo(const PeerMessage& v, std::ostream* out) { *out << debug_string(v); }

namespace {

using testing::hex;

// An unsigned LEB128 varint, written out independently of the encoder.
Bytes varint(std::uint64_t v) {
  Bytes out;
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    out.push_back(v ? (byte | 0x80) : byte);
  } while (v);
  return out;
}

Bytes text(std::string_view t) {
  Bytes out = varint(t.size());
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

using testing::concat;

PeerMessage request(std::uint16_t id, PeerRequest r) { return PeerMessage{PeerMessage::Request{id, std::move(r)}}; }
PeerMessage response(std::uint16_t id, PeerResponse r) {
  return PeerMessage{PeerMessage::Response{id, std::move(r)}};
}
PeerMessage notification(PeerNotification n) { return PeerMessage{PeerMessage::Notification{std::move(n)}}; }

const DateTime kDate = DateTime::from_unix(1704164645);  // 2024-01-02T03:04:05Z

TrackPreview sample_track() {
  TrackPreview track;
  track.content_id = make_content_id(200, 5);
  track.artwork = PreviewImage{make_content_id(2, 9), MimeType::Png, ImageOrientation::Rotate90CW};
  track.track_title = "T";
  track.album_title = "Al";
  track.artist_name = "Ar";
  track.duration = Duration{200, 250'000'000};
  track.track_number = 3;
  track.disc_number = 1;
  track.release_year = 2001;
  track.album_disc_to_track_count_map = std::map<std::uint16_t, std::uint16_t>{{1, 12}, {2, 9}};
  return track;
}

ShowPreview sample_show() {
  return ShowPreview{make_content_id(300, 7), MimeType::Mp4, Resolution{1280, 720},
                     MovieMetadata{Movie{"Film", ReleaseDate::Year{2019}, 90.5}},
                     PreviewImage{make_content_id(2, 3), MimeType::Jpeg, ImageOrientation::Rotate180}};
}

// ---- the writer's byte layouts ----------------------------------------------------

struct LayoutCase {
  std::string name;
  PeerMessage message;
  Bytes expected;
};

TEST(PeerMessageFormat, WritesTheLayouts) {
  const Bytes slice(1200, 0xA5);
  Bytes show_metadata;
  encode_show_metadata(sample_show().metadata, show_metadata);

  const std::vector<LayoutCase> cases = {
      {"ping", PeerMessage{PeerMessage::Ping{}}, hex("00")},
      {"pong", PeerMessage{PeerMessage::Pong{}}, hex("01")},
      {"request id 300", request(300, PeerRequest{PeerRequest::ListPreviewsAvailable{}}), hex("03 AC 02 00")},
      {"multipart of 1200 bytes", PeerMessage{MultipartPart{1, 1, 14, slice}}, concat({hex("02 01 01 0E B0 09"), slice})},
      {"video segment: quality between the sizes and the times",
       request(1, PeerRequest{PeerRequest::VideoSegment{make_content_id(300, 1), 7, 1280, 720, 0x55, 10, 4}}),
       concat({hex("03 01 02"), varint(make_content_id(300, 1)), hex("07 80 0A D0 05 55 0A 04")})},
      {"audio segment: doubles little-endian",
       request(2, PeerRequest{PeerRequest::AudioSegment{9, 1.5, -2.0}}),
       hex("03 02 03 09 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 00 C0")},
      {"terminal connect: columns first", request(3, PeerRequest{PeerRequest::TerminalConnect{80, 24}}),
       hex("03 03 07 50 18")},
      {"sync date present", request(4, PeerRequest{PeerRequest::SetListPreviewsAvailableLastSyncDate{kDate}}),
       concat({hex("03 04 01 01"), text("2024-01-02T03:04:05Z")})},
      {"chat role as one byte",
       request(5, PeerRequest{PeerRequest::LLMSendMessage{{ChatMessage{"hi", ChatRole::User},
                                                           ChatMessage{"ok", ChatRole::Tool}}}}),
       concat({hex("03 05 06 02"), text("hi"), hex("00"), text("ok"), hex("03")})},
      {"read preview content is answer 7",
       response(6, PeerResponse{PeerResponse::ReadPreviewContent{hex("01 02")}}), hex("04 06 07 02 01 02")},
      {"video segment success", response(7, PeerResponse{PeerResponse::VideoSegment{7, SegmentResult{hex("AB")}}}),
       hex("04 07 02 07 00 01 AB")},
      {"video segment failure", response(7, PeerResponse{PeerResponse::VideoSegment{7, SegmentResult{}}}),
       hex("04 07 02 07 01")},
      {"show preview: mime type as its variant index",
       response(8, PeerResponse{PeerResponse::ListPreviewsAvailable{std::nullopt, {MediaPreview{sample_show()}}}}),
       concat({hex("04 08 00 00 01 00"), varint(make_content_id(300, 7)), hex("0E 80 0A D0 05"), show_metadata,
            hex("01"), varint(make_content_id(2, 3)), hex("00 03")})},
      {"track preview: artwork before the titles",
       response(9, PeerResponse{PeerResponse::ListPreviewsAvailable{kDate, {MediaPreview{sample_track()}}}}),
       concat({hex("04 09 00 01"), text("2024-01-02T03:04:05Z"), hex("01 01"), varint(make_content_id(200, 5)),
            hex("01"), varint(make_content_id(2, 9)), hex("01 06"), text("T"), text("Al"), text("Ar"),
            hex("C8 01 80 E5 9A 77"), hex("01 03 01 01 01 D1 0F"), hex("01 02 01 0C 02 09")})},
      {"ice candidate",
       notification(PeerNotification{PeerNotification::IceExchange{{"candidate:1", "0", 0, std::nullopt}}}),
       concat({hex("05 00"), text("candidate:1"), hex("01"), text("0"), hex("01 00 00")})},
      {"terminal output", notification(PeerNotification{PeerNotification::TerminalOutput{2, hex("FF 00")}}),
       hex("05 02 02 02 FF 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_peer_message(c.message), c.expected);
    auto decoded = decode_peer_message(c.expected);
    ASSERT_TRUE(decoded.has_value()) << decode_error_name(decoded.error());
    EXPECT_EQ(*decoded, c.message);
  }
  EXPECT_EQ(encode_peer_message(PeerMessage{MultipartPart{1, 1, 14, slice}}).size(), 1206u);
}

TEST(PeerMessageFormat, AppendsToTheCallersBuffer) {
  Bytes out = hex("EE");
  encode_peer_message(PeerMessage{PeerMessage::Pong{}}, out);
  EXPECT_EQ(out, hex("EE 01"));
}

// ---- the reader ---------------------------------------------------------------------

struct FailureCase {
  std::string name;
  Bytes input;
  DecodeError error;
};

TEST(PeerMessageFormat, RefusesMalformedInput) {
  const Bytes show_head = concat({hex("04 01 00 00 01 00"), varint(make_content_id(300, 1))});
  const Bytes track_head = concat({hex("04 01 00 00 01 01"), varint(make_content_id(200, 1))});
  const std::vector<FailureCase> cases = {
      {"empty input", {}, DecodeError::TruncatedInput},
      {"message kind 6", hex("06"), DecodeError::InvalidValue},
      {"message kind over 32 bits", hex("80 80 80 80 10"), DecodeError::OverlongVarint},
      {"request kind 10", hex("03 01 0A"), DecodeError::InvalidValue},
      {"response kind 11", hex("04 01 0B"), DecodeError::InvalidValue},
      {"notification kind 3", hex("05 03"), DecodeError::InvalidValue},
      {"u16 third byte 4", hex("03 FF FF 04 00"), DecodeError::OverlongVarint},
      {"u16 of four bytes", hex("02 80 80 80 00"), DecodeError::OverlongVarint},
      {"u32 fifth byte 16", hex("03 01 02 01 01 01 01 00 FF FF FF FF 10"), DecodeError::OverlongVarint},
      {"u64 tenth byte 2", hex("03 01 04 FF FF FF FF FF FF FF FF FF 02"), DecodeError::OverlongVarint},
      {"optional tag 2", hex("03 01 01 02"), DecodeError::InvalidOptionTag},
      {"date-time that does not parse", concat({hex("03 01 01 01"), text("yesterday")}), DecodeError::InvalidValue},
      {"chat role 4", concat({hex("03 01 06 01"), text("a"), hex("04")}), DecodeError::InvalidValue},
      {"chat list ends early", concat({hex("03 01 06 02"), text("a"), hex("00")}), DecodeError::TruncatedInput},
      {"media preview kind 2", hex("04 01 00 00 01 02"), DecodeError::InvalidValue},
      {"mime type 16", concat({show_head, hex("10")}), DecodeError::InvalidValue},
      {"orientation 9", concat({track_head, hex("01 01 00 09")}), DecodeError::InvalidValue},
      {"poster mime type 16", concat({show_head, hex("00 01 01"), encode_compact(sample_show().metadata), hex("01 01 10")}),
       DecodeError::InvalidValue},
      {"poster tag 2", concat({show_head, hex("00 01 01"), encode_compact(sample_show().metadata), hex("02")}),
       DecodeError::InvalidOptionTag},
      {"show metadata kind 1", concat({show_head, hex("00 01 01 01")}), DecodeError::InvalidValue},
      {"duration seconds overflow",
       concat({track_head, hex("00"), text(""), text(""), text(""), varint(std::numeric_limits<std::uint64_t>::max()), varint(1'000'000'000)}),
       DecodeError::InvalidValue},
      {"video segment answer index 2", hex("04 01 02 07 02"), DecodeError::InvalidValue},
      {"video segment success without bytes", hex("04 01 02 07 00"), DecodeError::TruncatedInput},
      {"invalid UTF-8 terminal input", concat({hex("03 01 08 05 02 C3 28")}), DecodeError::InvalidUtf8},
      {"text longer than the input", hex("03 01 05 FF FF FF FF 0F 7B"), DecodeError::TruncatedInput},
      {"bytes longer than the input", hex("02 01 01 01 FF FF FF FF 0F 00"), DecodeError::TruncatedInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_peer_message(c.input);
    ASSERT_FALSE(decoded.has_value()) << debug_string(*decoded);
    EXPECT_EQ(decoded.error(), c.error) << decode_error_name(decoded.error());
  }
}

TEST(PeerMessageFormat, ReadsTheEdgesOfEachField) {
  // The widest u16 and a 1500-byte slice, more than a sender puts in one part.
  auto top = decode_peer_message(hex("03 FF FF 03 00"));
  ASSERT_TRUE(top);
  EXPECT_EQ(std::get<PeerMessage::Request>(top->value).request_id, 65535);
  const Bytes long_slice(1500, 7);
  auto multipart = decode_peer_message(concat({hex("02 01 02 02 DC 0B"), long_slice}));
  ASSERT_TRUE(multipart);
  EXPECT_EQ(std::get<MultipartPart>(multipart->value).data, long_slice);

  // The failure form of a video segment is the index alone.
  auto failed = decode_peer_message(hex("04 01 02 07 01"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, response(1, PeerResponse{PeerResponse::VideoSegment{7, SegmentResult{}}}));

  // Terminal output is raw: any bytes pass where terminal input must be text.
  auto output = decode_peer_message(hex("05 02 05 02 C3 28"));
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, notification(PeerNotification{PeerNotification::TerminalOutput{5, hex("C3 28")}}));

  // The highest role and orientation still read.
  EXPECT_TRUE(decode_peer_message(concat({hex("05 01"), text("x"), hex("03")})));
  auto artwork = decode_peer_message(concat({hex("04 01 00 00 01 01 01 01 01 0F 08"), text(""), text(""), text(""),
                                          hex("00 00 00 00 00 00")}));
  ASSERT_TRUE(artwork) << decode_error_name(artwork.error());

  // Bytes after the message are not looked at.
  auto ping = decode_peer_message(hex("00 FF FF 06"));
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, PeerMessage{PeerMessage::Ping{}});
  auto trailing = decode_peer_message(hex("03 AC 02 00 00 06"));
  ASSERT_TRUE(trailing);
  EXPECT_EQ(*trailing, request(300, PeerRequest{PeerRequest::ListPreviewsAvailable{}}));
}

TEST(PeerMessageFormat, NormalisesValuesAsTheyAreRead) {
  // A duration with more than a second of nanoseconds carries them over.
  auto track = decode_peer_message(concat({hex("04 01 00 00 01 01 01 00"), text(""), text(""), text(""),
                                        varint(10), varint(1'500'000'000), hex("00 00 00 00")}));
  ASSERT_TRUE(track) << decode_error_name(track.error());
  const auto& list = std::get<PeerResponse::ListPreviewsAvailable>(std::get<PeerMessage::Response>(track->value).response.value);
  ASSERT_EQ(list.previews.size(), 1u);
  EXPECT_EQ(std::get<TrackPreview>(list.previews[0].value).duration, (Duration{11, 500'000'000}));

  // A date-time with an offset is held in UTC and written back so.
  auto dated = decode_peer_message(concat({hex("03 01 01 01"), text("2024-01-02T05:04:05+02:00")}));
  ASSERT_TRUE(dated);
  EXPECT_EQ(*dated, request(1, PeerRequest{PeerRequest::SetListPreviewsAvailableLastSyncDate{kDate}}));
  EXPECT_EQ(encode_peer_message(*dated), concat({hex("03 01 01 01"), text("2024-01-02T03:04:05Z")}));

  // A later pair of the disc map replaces an earlier one with the same disc.
  auto discs = decode_peer_message(concat({hex("04 01 00 00 01 01 01 00"), text(""), text(""), text(""),
                                        hex("00 00 00 00 00 01 02 01 05 01 06")}));
  ASSERT_TRUE(discs) << decode_error_name(discs.error());
  const auto& preview =
      std::get<TrackPreview>(std::get<PeerResponse::ListPreviewsAvailable>(
                                 std::get<PeerMessage::Response>(discs->value).response.value)
                                 .previews[0]
                                 .value);
  EXPECT_EQ(preview.album_disc_to_track_count_map, (std::map<std::uint16_t, std::uint16_t>{{1, 6}}));
}

TEST(PeerMessageFormat, AHugeAnnouncedListCostsNothingBeforeItsData) {
  // 1,000,000 previews announced in a 10-byte message: the first entry ends
  // inside its resolution.
  const Bytes input = concat({hex("04 01 00 00"), varint(1'000'000), hex("00 01 00")});
  ASSERT_EQ(input.size(), 10u);
#if QUORVEL_TRACKS_ALLOCATIONS
  largest_allocation = 0;
#endif
  auto decoded = decode_peer_message(input);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), DecodeError::TruncatedInput);
#if QUORVEL_TRACKS_ALLOCATIONS
  EXPECT_LT(largest_allocation.load(), 4096u);
#endif

  // The same for chat messages and for bytes.
  for (const Bytes& other : {concat({hex("03 01 06"), varint(1'000'000), text("a")}),
                             concat({hex("05 02 01"), varint(1'000'000'000), hex("00")})}) {
#if QUORVEL_TRACKS_ALLOCATIONS
    largest_allocation = 0;
#endif
    auto result = decode_peer_message(other);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DecodeError::TruncatedInput);
#if QUORVEL_TRACKS_ALLOCATIONS
    EXPECT_LT(largest_allocation.load(), 4096u);
#endif
  }
}

// ---- one round trip per kind ------------------------------------------------------------

TEST(PeerMessageFormat, EveryKindReadsBackAsWritten) {
  const std::vector<PeerMessage> messages = {
      PeerMessage{PeerMessage::Ping{}},
      PeerMessage{PeerMessage::Pong{}},
      PeerMessage{MultipartPart{65535, 2, 3, hex("00 01 02")}},
      request(0, PeerRequest{PeerRequest::ListPreviewsAvailable{}}),
      request(1, PeerRequest{PeerRequest::SetListPreviewsAvailableLastSyncDate{std::nullopt}}),
      request(2, PeerRequest{PeerRequest::SetListPreviewsAvailableLastSyncDate{DateTime::from_unix(-5, 1'500'000)}}),
      request(3, PeerRequest{PeerRequest::VideoSegment{std::numeric_limits<std::uint64_t>::max(), 1, 65535, 1, 255,
                                                       std::numeric_limits<std::uint32_t>::max(), 6}}),
      request(4, PeerRequest{PeerRequest::AudioSegment{make_content_id(200, 1), 12.25, 6.0}}),
      request(5, PeerRequest{PeerRequest::ReadPreviewContent{make_content_id(2, 4)}}),
      request(6, PeerRequest{PeerRequest::WrtcHandshake{R"({"type":"offer","sdp":"v=0"})"}}),
      request(7, PeerRequest{PeerRequest::LLMSendMessage{{ChatMessage{"sys", ChatRole::System},
                                                          ChatMessage{"é", ChatRole::Assistant}}}}),
      request(8, PeerRequest{PeerRequest::TerminalConnect{120, 40}}),
      request(9, PeerRequest{PeerRequest::TerminalInput{3, "ls\r"}}),
      request(10, PeerRequest{PeerRequest::TerminalResize{3, 100, 30}}),
      response(11, PeerResponse{PeerResponse::ListPreviewsAvailable{
                       kDate, {MediaPreview{sample_show()}, MediaPreview{sample_track()}, MediaPreview{TrackPreview{}}}}}),
      response(12, PeerResponse{PeerResponse::SetListPreviewsAvailableLastSyncDate{kDate}}),
      response(13, PeerResponse{PeerResponse::VideoSegment{99, SegmentResult{Bytes(3000, 1)}}}),
      response(14, PeerResponse{PeerResponse::AudioSegment{make_content_id(200, 1), 0.0, 30.0, hex("FF FB")}}),
      response(15, PeerResponse{PeerResponse::WrtcHandshake{R"({"type":"answer","sdp":"v=0"})"}}),
      response(16, PeerResponse{PeerResponse::WrtcHandshakeFailed{}}),
      response(17, PeerResponse{PeerResponse::LLMSendMessage{ChatMessage{"done", ChatRole::Assistant}}}),
      response(18, PeerResponse{PeerResponse::ReadPreviewContent{Bytes{}}}),
      response(19, PeerResponse{PeerResponse::TerminalConnected{7}}),
      response(20, PeerResponse{PeerResponse::TerminalConnectionFailed{"no terminal"}}),
      response(21, PeerResponse{PeerResponse::TerminalInput{std::nullopt}}),
      response(22, PeerResponse{PeerResponse::TerminalInput{std::string("closed")}}),
      notification(PeerNotification{PeerNotification::IceExchange{{"", std::nullopt, std::nullopt, "ufrag"}}}),
      notification(PeerNotification{PeerNotification::LLMRealTimeSendMessage{ChatMessage{"pie", ChatRole::Assistant}}}),
      notification(PeerNotification{PeerNotification::TerminalOutput{7, hex("1B 5B 41 80")}}),
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(debug_string(message));
    const Bytes encoded = encode_peer_message(message);
    ASSERT_FALSE(encoded.empty());
    EXPECT_EQ(encoded[0], message.value.index());
    auto decoded = decode_peer_message(encoded);
    ASSERT_TRUE(decoded.has_value()) << decode_error_name(decoded.error());
    EXPECT_EQ(*decoded, message);
    // Cut one byte short, nothing reads.
    auto cut = decode_peer_message(ByteView(encoded).first(encoded.size() - 1));
    EXPECT_FALSE(cut.has_value());
  }
}

TEST(PeerMessageFormat, DebugFormNamesTheKinds) {
  EXPECT_EQ(debug_string(PeerMessage{PeerMessage::Ping{}}), "Ping");
  EXPECT_EQ(debug_string(request(300, PeerRequest{PeerRequest::ListPreviewsAvailable{}})),
            "Request { request_id: 300, request: ListPreviewsAvailable }");
  EXPECT_EQ(debug_string(response(1, PeerResponse{PeerResponse::VideoSegment{7, SegmentResult{}}})),
            "Response { request_id: 1, response: VideoSegment { segment_tag: 7, segment: Failed } }");
  EXPECT_EQ(debug_string(notification(PeerNotification{PeerNotification::LLMRealTimeSendMessage{
                ChatMessage{"a", ChatRole::Tool}}})),
            "Notification { notification: LLMRealTimeSendMessage { message: ChatMessage { content: \"a\", role: Tool } } }");
}

}  // namespace
}  // namespace quorvel
