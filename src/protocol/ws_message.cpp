#include "protocol/ws_message.hpp"

#include <utility>

#include "encoding/compact_kinds.hpp"

namespace quorvel {

namespace {

template <class Enum, std::size_t N>
void encode_enum(Writer& w, Enum value) {
  static_assert(N > 0);
  w.variant(static_cast<std::uint32_t>(std::to_underlying(value)));
}

template <class Enum, std::size_t N>
Enum decode_enum(Reader& r) {
  return static_cast<Enum>(r.variant(N));
}

template <class Enum, std::size_t N>
std::string debug_enum(Enum value, const std::array<std::string_view, N>& names) {
  const auto index = static_cast<std::size_t>(std::to_underlying(value));
  if (index < N) return std::string(names[index]);
  return fmt::format("<invalid {}>", index);
}

constexpr std::array<std::string_view, 5> kPlatformDetailNames{"Detail0", "Detail1", "Detail2", "Detail3", "Named"};
constexpr std::array<std::string_view, 5> kDevicePlatformNames{"Detailed", "Platform1", "Platform2", "Platform3",
                                                               "Platform4"};

}  // namespace

#define QUORVEL_WIRE_ENUM_DEFINE(Type, ...)                                                            \
  namespace {                                                                                          \
  constexpr std::array<std::string_view, std::size({__VA_ARGS__})> k##Type##Names{__VA_ARGS__};       \
  }                                                                                                    \
  void encode(Writer& w, const Type& value) { encode_enum<Type, k##Type##Names.size()>(w, value); }   \
  void decode(Reader& r, Type& value) { value = decode_enum<Type, k##Type##Names.size()>(r); }        \
  std::string debug_string(const Type& value) { return debug_enum(value, k##Type##Names); }

// Names in wire order; their number is the enumeration's size on the wire.
QUORVEL_WIRE_ENUM_DEFINE(DeviceKind, "Kind0", "Kind1", "Kind2", "Kind3", "Kind4", "Kind5", "Kind6", "Kind7", "Kind8")
QUORVEL_WIRE_ENUM_DEFINE(DeviceStatus, "Status0", "Status1", "Available")
QUORVEL_WIRE_ENUM_DEFINE(BlockAction, "UploadKind1", "Ack", "UploadKind0", "AckOther", "Drop")
QUORVEL_WIRE_ENUM_DEFINE(UploadKind, "Kind0", "Kind1", "Kind2")
QUORVEL_WIRE_ENUM_DEFINE(AckKind, "Kind0", "Kind1")
QUORVEL_WIRE_ENUM_DEFINE(GrantKind, "Kind0", "Kind1")
QUORVEL_WIRE_ENUM_DEFINE(SenderKind, "Device")
QUORVEL_WIRE_ENUM_DEFINE(UnitMarker, "Zero")

#undef QUORVEL_WIRE_ENUM_DEFINE

std::string to_string(const EmailAddress& email) { return email.user + "@" + email.domain; }

// ---- device platform -------------------------------------------------------

void encode_device_platform(Writer& w, const DevicePlatform& platform) {
  w.variant(std::to_underlying(platform.kind));
  if (platform.kind != DevicePlatformKind::Detailed) return;
  w.variant(std::to_underlying(platform.detail.kind));
  if (platform.detail.kind == PlatformDetailKind::Named) w.text(platform.detail.text);
}

DevicePlatform decode_device_platform(Reader& r) {
  DevicePlatform platform;
  platform.kind = static_cast<DevicePlatformKind>(r.variant(kDevicePlatformNames.size()));
  if (platform.kind == DevicePlatformKind::Detailed) {
    platform.detail.kind = static_cast<PlatformDetailKind>(r.variant(kPlatformDetailNames.size()));
    if (platform.detail.kind == PlatformDetailKind::Named) platform.detail.text = r.text();
  }
  return platform;
}

void encode(Writer& w, const DevicePlatform& platform) { encode_device_platform(w, platform); }
void decode(Reader& r, DevicePlatform& platform) { platform = decode_device_platform(r); }

std::string debug_string(const PlatformDetail& detail) {
  std::string name = debug_enum(detail.kind, kPlatformDetailNames);
  if (detail.kind == PlatformDetailKind::Named) return fmt::format("{}({})", name, debug_quote(detail.text));
  return name;
}

std::string debug_string(const DevicePlatform& platform) {
  std::string name = debug_enum(platform.kind, kDevicePlatformNames);
  if (platform.kind == DevicePlatformKind::Detailed) return fmt::format("{}({})", name, debug_string(platform.detail));
  return name;
}

// ---- kinds -------------------------------------------------------------------

void encode(Writer& w, const AuthStep& step) { encode_kinds(w, step); }
void decode(Reader& r, AuthStep& step) { decode_kinds(r, step); }
std::string debug_string(const AuthStep& step) { return debug_kinds(step); }

void encode(Writer& w, const ServerRequest& request) { encode_kinds(w, request); }
void decode(Reader& r, ServerRequest& request) { decode_kinds(r, request); }
std::string debug_string(const ServerRequest& request) { return debug_kinds(request); }

void encode(Writer& w, const TokenUpdate& token) { encode_kinds(w, token); }
void decode(Reader& r, TokenUpdate& token) { decode_kinds(r, token); }
std::string debug_string(const TokenUpdate& token) { return debug_kinds(token); }

void encode(Writer& w, const ServerResponse& response) { encode_kinds(w, response); }
void decode(Reader& r, ServerResponse& response) { decode_kinds(r, response); }
std::string debug_string(const ServerResponse& response) { return debug_kinds(response); }

void encode(Writer& w, const WsMessage& message) { encode_kinds(w, message); }
void decode(Reader& r, WsMessage& message) { decode_kinds(r, message); }
std::string debug_string(const WsMessage& message) { return debug_kinds(message); }

// ---- frames ------------------------------------------------------------------

Bytes encode_ws_messages(std::span<const WsMessage> messages) {
  Writer w;
  w.count(messages.size());
  for (const auto& message : messages) w.put(message);
  return w.take();
}

Bytes encode_request_envelope(const RequestEnvelope& envelope) { return encode_compact(envelope); }

std::expected<WsMessage, DecodeError> decode_ws_message(ByteView frame) { return decode_compact<WsMessage>(frame); }

std::expected<ResponseEnvelope, DecodeError> decode_server_response(ByteView bytes) {
  return decode_compact<ResponseEnvelope>(bytes);
}

Bytes encode_server_frame(const WsMessage& message) { return encode_compact(message); }

Bytes encode_response_envelope(const ResponseEnvelope& envelope) { return encode_compact(envelope); }

std::expected<std::vector<WsMessage>, DecodeError> decode_client_frame(ByteView frame) {
  return decode_compact<std::vector<WsMessage>>(frame);
}

std::expected<RequestEnvelope, DecodeError> decode_request_envelope(ByteView bytes) {
  return decode_compact<RequestEnvelope>(bytes);
}

}  // namespace quorvel
