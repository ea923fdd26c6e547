#pragma once
// Every message exchanged between two devices of the account, over the data
// channel or relayed by the signalling server: keepalive pings, slices of
// long messages, requests with their answers, and notifications.
//
// Enumerations that carry fields ("kinds") are structs holding a
// `std::variant` named `value` whose alternative order is the wire index;
// plain enumerations are `enum class`es whose numeric value is the wire index.
// The layouts are shared with the other devices, so every kind is spelled out
// here, including answers this program never sends.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "content/content_source.hpp"
#include "encoding/compact.hpp"
#include "imports/media_preview.hpp"
#include "platform/linux/wrtc_candidate.hpp"

namespace quorvel {

// ---- chat ----------------------------------------------------------------------

enum class ChatRole : std::uint8_t {
  User = 0,
  System = 1,
  Assistant = 2,
  Tool = 3,
};

inline constexpr std::uint32_t kChatRoleVariantCount = 4;

void encode(Writer& w, const ChatRole& role);
void decode(Reader& r, ChatRole& role);
std::string debug_string(const ChatRole& role);

struct ChatMessage {
  std::string content;
  ChatRole role = ChatRole::User;
  QUORVEL_RECORD(ChatMessage, content, role)
};

// ---- long messages -------------------------------------------------------------

// One slice of the encoded form of a longer message.
struct MultipartPart {
  // The same for every part of one message.
  std::uint16_t message_id = 0;
  // Counted from 1.
  std::uint16_t part_index = 0;
  std::uint16_t part_count = 0;
  Bytes data;
  QUORVEL_RECORD(MultipartPart, message_id, part_index, part_count, data)
};

// ---- requests --------------------------------------------------------------------

struct PeerRequest {
  struct ListPreviewsAvailable {
    QUORVEL_RECORD(ListPreviewsAvailable)
  };
  struct SetListPreviewsAvailableLastSyncDate {
    std::optional<DateTime> last_sync_date;
    QUORVEL_RECORD(SetListPreviewsAvailableLastSyncDate, last_sync_date)
  };
  struct VideoSegment {
    ContentId content_id = 0;
    std::uint64_t segment_tag = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    // Stands between the picture size and the times on the wire.
    std::uint8_t quality = 0;
    std::uint32_t start_seconds = 0;
    std::uint32_t duration_seconds = 0;
    QUORVEL_RECORD(VideoSegment, content_id, segment_tag, width, height, quality, start_seconds, duration_seconds)
  };
  struct AudioSegment {
    ContentId content_id = 0;
    double start_seconds = 0.0;
    double duration_seconds = 0.0;
    QUORVEL_RECORD(AudioSegment, content_id, start_seconds, duration_seconds)
  };
  struct ReadPreviewContent {
    ContentId content_id = 0;
    QUORVEL_RECORD(ReadPreviewContent, content_id)
  };
  struct WrtcHandshake {
    // The offer as a JSON session description.
    std::string offer;
    QUORVEL_RECORD(WrtcHandshake, offer)
  };
  struct LLMSendMessage {
    std::vector<ChatMessage> messages;
    QUORVEL_RECORD(LLMSendMessage, messages)
  };
  struct TerminalConnect {
    // Width in character cells first, then height.
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    QUORVEL_RECORD(TerminalConnect, cols, rows)
  };
  struct TerminalInput {
    std::uint64_t session_id = 0;
    // Travels as text, so it must be valid UTF-8 (terminal output need not be).
    std::string bytes;
    QUORVEL_RECORD(TerminalInput, session_id, bytes)
  };
  struct TerminalResize {
    std::uint64_t session_id = 0;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    QUORVEL_RECORD(TerminalResize, session_id, cols, rows)
  };
  static constexpr std::array<std::string_view, 10> kind_names{
      "ListPreviewsAvailable", "SetListPreviewsAvailableLastSyncDate",
      "VideoSegment",          "AudioSegment",
      "ReadPreviewContent",    "WrtcHandshake",
      "LLMSendMessage",        "TerminalConnect",
      "TerminalInput",         "TerminalResize"};

  std::variant<ListPreviewsAvailable, SetListPreviewsAvailableLastSyncDate, VideoSegment, AudioSegment,
               ReadPreviewContent, WrtcHandshake, LLMSendMessage, TerminalConnect, TerminalInput, TerminalResize>
      value;
  friend bool operator==(const PeerRequest&, const PeerRequest&) = default;
};

// ---- responses -------------------------------------------------------------------

// What a video segment request produced: the segment's bytes (a fragmented
// MP4), or none when it could not be made. The wire puts the success first:
// index 0 then the bytes, or index 1 alone, unlike an optional's tag.
struct SegmentResult {
  std::optional<Bytes> bytes;
  friend bool operator==(const SegmentResult&, const SegmentResult&) = default;
};

void encode(Writer& w, const SegmentResult& result);
void decode(Reader& r, SegmentResult& result);
std::string debug_string(const SegmentResult& result);

// The answer kinds do not follow the request indices: ReadPreviewContent is
// request 4 but answer 7.
struct PeerResponse {
  struct ListPreviewsAvailable {
    std::optional<DateTime> last_sync_date;
    std::vector<MediaPreview> previews;
    QUORVEL_RECORD(ListPreviewsAvailable, last_sync_date, previews)
  };
  struct SetListPreviewsAvailableLastSyncDate {
    std::optional<DateTime> last_sync_date;
    QUORVEL_RECORD(SetListPreviewsAvailableLastSyncDate, last_sync_date)
  };
  struct VideoSegment {
    // The request's, returned unchanged.
    std::uint64_t segment_tag = 0;
    SegmentResult segment;
    QUORVEL_RECORD(VideoSegment, segment_tag, segment)
  };
  struct AudioSegment {
    ContentId content_id = 0;
    double start_seconds = 0.0;
    double duration_seconds = 0.0;
    Bytes bytes;
    QUORVEL_RECORD(AudioSegment, content_id, start_seconds, duration_seconds, bytes)
  };
  struct WrtcHandshake {
    // The answer as a JSON session description.
    std::string answer;
    QUORVEL_RECORD(WrtcHandshake, answer)
  };
  struct WrtcHandshakeFailed {
    QUORVEL_RECORD(WrtcHandshakeFailed)
  };
  struct LLMSendMessage {
    ChatMessage message;
    QUORVEL_RECORD(LLMSendMessage, message)
  };
  struct ReadPreviewContent {
    Bytes bytes;
    QUORVEL_RECORD(ReadPreviewContent, bytes)
  };
  struct TerminalConnected {
    std::uint64_t session_id = 0;
    QUORVEL_RECORD(TerminalConnected, session_id)
  };
  struct TerminalConnectionFailed {
    std::string error;
    QUORVEL_RECORD(TerminalConnectionFailed, error)
  };
  struct TerminalInput {
    // Absent when the input was accepted.
    std::optional<std::string> error;
    QUORVEL_RECORD(TerminalInput, error)
  };
  static constexpr std::array<std::string_view, 11> kind_names{
      "ListPreviewsAvailable", "SetListPreviewsAvailableLastSyncDate",
      "VideoSegment",          "AudioSegment",
      "WrtcHandshake",         "WrtcHandshakeFailed",
      "LLMSendMessage",        "ReadPreviewContent",
      "TerminalConnected",     "TerminalConnectionFailed",
      "TerminalInput"};

  std::variant<ListPreviewsAvailable, SetListPreviewsAvailableLastSyncDate, VideoSegment, AudioSegment,
               WrtcHandshake, WrtcHandshakeFailed, LLMSendMessage, ReadPreviewContent, TerminalConnected,
               TerminalConnectionFailed, TerminalInput>
      value;
  friend bool operator==(const PeerResponse&, const PeerResponse&) = default;
};

// ---- notifications ---------------------------------------------------------------

struct PeerNotification {
  struct IceExchange {
    RTCIceCandidateInit candidate;
    QUORVEL_RECORD(IceExchange, candidate)
  };
  struct LLMRealTimeSendMessage {
    ChatMessage message;
    QUORVEL_RECORD(LLMRealTimeSendMessage, message)
  };
  struct TerminalOutput {
    std::uint64_t session_id = 0;
    // Raw terminal output: any bytes.
    Bytes bytes;
    QUORVEL_RECORD(TerminalOutput, session_id, bytes)
  };
  static constexpr std::array<std::string_view, 3> kind_names{"IceExchange", "LLMRealTimeSendMessage",
                                                              "TerminalOutput"};

  std::variant<IceExchange, LLMRealTimeSendMessage, TerminalOutput> value;
  friend bool operator==(const PeerNotification&, const PeerNotification&) = default;
};

// ---- the message -----------------------------------------------------------------

struct PeerMessage {
  struct Ping {
    QUORVEL_RECORD(Ping)
  };
  struct Pong {
    QUORVEL_RECORD(Pong)
  };
  using Multipart = MultipartPart;
  struct Request {
    std::uint16_t request_id = 0;
    PeerRequest request;
    QUORVEL_RECORD(Request, request_id, request)
  };
  struct Response {
    std::uint16_t request_id = 0;
    PeerResponse response;
    QUORVEL_RECORD(Response, request_id, response)
  };
  // Notifications carry no request id.
  struct Notification {
    PeerNotification notification;
    QUORVEL_RECORD(Notification, notification)
  };
  static constexpr std::array<std::string_view, 6> kind_names{"Ping",    "Pong",     "Multipart",
                                                              "Request", "Response", "Notification"};

  std::variant<Ping, Pong, Multipart, Request, Response, Notification> value;
  friend bool operator==(const PeerMessage&, const PeerMessage&) = default;
};

void encode(Writer& w, const PeerRequest& request);
void decode(Reader& r, PeerRequest& request);
std::string debug_string(const PeerRequest& request);
void encode(Writer& w, const PeerResponse& response);
void decode(Reader& r, PeerResponse& response);
std::string debug_string(const PeerResponse& response);
void encode(Writer& w, const PeerNotification& notification);
void decode(Reader& r, PeerNotification& notification);
std::string debug_string(const PeerNotification& notification);
void encode(Writer& w, const PeerMessage& message);
void decode(Reader& r, PeerMessage& message);
std::string debug_string(const PeerMessage& message);

// Appends the message's byte form to `out` (callers start from an empty
// buffer, which then holds exactly one message). Every value has a byte form:
// each date-time renders as text, so writing cannot fail.
void encode_peer_message(const PeerMessage& message, Bytes& out);
// The same into a fresh buffer.
Bytes encode_peer_message(const PeerMessage& message);

// Reads one message from the start of `input`; bytes after it are ignored.
// Any bad field fails the whole message and nothing partly read is returned.
std::expected<PeerMessage, DecodeError> decode_peer_message(ByteView input);

}  // namespace quorvel
