#include "app/manager/wrtc/peer_message.hpp"

#include "encoding/compact_kinds.hpp"

namespace quorvel {

namespace {

constexpr std::array<std::string_view, kChatRoleVariantCount> kChatRoleNames{"User", "System", "Assistant", "Tool"};

}  // namespace

void encode(Writer& w, const ChatRole& role) { w.variant(static_cast<std::uint32_t>(role)); }

void decode(Reader& r, ChatRole& role) { role = static_cast<ChatRole>(r.variant(kChatRoleVariantCount)); }

std::string debug_string(const ChatRole& role) {
  const auto index = static_cast<std::size_t>(role);
  if (index < kChatRoleNames.size()) return std::string(kChatRoleNames[index]);
  return fmt::format("<invalid {}>", index);
}

void encode(Writer& w, const SegmentResult& result) {
  if (result.bytes) {
    w.variant(0);
    w.bytes(*result.bytes);
  } else {
    w.variant(1);
  }
}

void decode(Reader& r, SegmentResult& result) {
  if (r.variant(2) == 0) {
    result.bytes = r.bytes();
  } else {
    result.bytes.reset();
  }
}

std::string debug_string(const SegmentResult& result) {
  return result.bytes ? fmt::format("Ok(<{} bytes>)", result.bytes->size()) : "Failed";
}

void encode(Writer& w, const PeerRequest& request) { encode_kinds(w, request); }
void decode(Reader& r, PeerRequest& request) { decode_kinds(r, request); }
std::string debug_string(const PeerRequest& request) { return debug_kinds(request); }

void encode(Writer& w, const PeerResponse& response) { encode_kinds(w, response); }
void decode(Reader& r, PeerResponse& response) { decode_kinds(r, response); }
std::string debug_string(const PeerResponse& response) { return debug_kinds(response); }

void encode(Writer& w, const PeerNotification& notification) { encode_kinds(w, notification); }
void decode(Reader& r, PeerNotification& notification) { decode_kinds(r, notification); }
std::string debug_string(const PeerNotification& notification) { return debug_kinds(notification); }

void encode(Writer& w, const PeerMessage& message) { encode_kinds(w, message); }
void decode(Reader& r, PeerMessage& message) { decode_kinds(r, message); }
std::string debug_string(const PeerMessage& message) { return debug_kinds(message); }

void encode_peer_message(const PeerMessage& message, Bytes& out) {
  Writer w;
  w.put(message);
  out.insert(out.end(), w.data().begin(), w.data().end());
}

Bytes encode_peer_message(const PeerMessage& message) { return encode_compact(message); }

std::expected<PeerMessage, DecodeError> decode_peer_message(ByteView input) {
  return decode_compact<PeerMessage>(input);
}

}  // namespace quorvel
