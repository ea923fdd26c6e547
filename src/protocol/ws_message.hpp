#pragma once
// Every message exchanged with the account and signalling server: the frames
// of the signalling WebSocket in both directions and the body and answer of
// the HTTPS sign-in. The layouts are shared with the server, so kinds this
// program never sends and answers it does not act on are spelled out too:
// every message of either side must decode completely.
//
// Enumerations that carry fields ("kinds") are structs holding a
// `std::variant` named `value` whose alternative order is the wire index;
// plain enumerations are `enum class`es whose numeric value is the wire index.
// Fields named `extra_*`, `counter_*` and `marker_*` are carried for the
// server and never interpreted here.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "encoding/compact.hpp"

namespace quorvel {

// Declares the codec and debug print of a plain wire enumeration: the wire
// value is the enumerator's number, and a value at or above the enumeration's
// size fails to decode.
#define QUORVEL_WIRE_ENUM(Type)                \
  void encode(Writer& w, const Type& value); \
  void decode(Reader& r, Type& value);       \
  std::string debug_string(const Type& value);

// ---- plain enumerations ----------------------------------------------------

// Names of values other than those this program sends are placeholders: the
// server gives them meanings that this program does not need.
enum class DeviceKind : std::uint8_t {
  Kind0 = 0,
  Kind1 = 1,
  Kind2 = 2,
  Kind3 = 3,
  Kind4 = 4,
  Kind5 = 5,
  Kind6 = 6,
  Kind7 = 7,  // how this program describes itself
  Kind8 = 8,
};
QUORVEL_WIRE_ENUM(DeviceKind)

enum class DeviceStatus : std::uint8_t {
  Status0 = 0,
  Status1 = 1,
  Available = 2,  // the only status sent, and the only one acted on
};
QUORVEL_WIRE_ENUM(DeviceStatus)

// What the server asks of one block, named by this program's answer.
enum class BlockAction : std::uint8_t {
  UploadKind1 = 0,  // UploadBlock with upload_kind 1
  Ack = 1,          // BlockAck
  UploadKind0 = 2,  // UploadBlock with upload_kind 0
  AckOther = 3,     // BlockAck, as for Ack
  Drop = 4,         // no answer; the block is dropped locally
};
QUORVEL_WIRE_ENUM(BlockAction)

enum class UploadKind : std::uint8_t { Kind0 = 0, Kind1 = 1, Kind2 = 2 };
QUORVEL_WIRE_ENUM(UploadKind)

enum class AckKind : std::uint8_t { Kind0 = 0, Kind1 = 1 };
QUORVEL_WIRE_ENUM(AckKind)

enum class GrantKind : std::uint8_t { Kind0 = 0, Kind1 = 1 };
QUORVEL_WIRE_ENUM(GrantKind)

// The sender of a relayed message: always a device.
enum class SenderKind : std::uint8_t { Device = 0 };
QUORVEL_WIRE_ENUM(SenderKind)

// A one-value enumeration the server puts in some messages; only 0 decodes.
enum class UnitMarker : std::uint8_t { Zero = 0 };
QUORVEL_WIRE_ENUM(UnitMarker)

#undef QUORVEL_WIRE_ENUM

// ---- device description ------------------------------------------------------

struct EmailAddress {
  std::string user;
  std::string domain;
  QUORVEL_RECORD(EmailAddress, user, domain)
};

// "user@domain", as the account commands show it.
std::string to_string(const EmailAddress& email);

enum class PlatformDetailKind : std::uint8_t {
  Detail0 = 0,
  Detail1 = 1,
  Detail2 = 2,
  Detail3 = 3,
  Named = 4,  // the only kind with a field: `text`
};

struct PlatformDetail {
  PlatformDetailKind kind = PlatformDetailKind::Detail0;
  std::string text;  // written and compared only for Named

  friend bool operator==(const PlatformDetail& a, const PlatformDetail& b) {
    return a.kind == b.kind && (a.kind != PlatformDetailKind::Named || a.text == b.text);
  }
};

enum class DevicePlatformKind : std::uint8_t {
  Detailed = 0,  // the only kind with a field: `detail`
  Platform1 = 1,
  Platform2 = 2,  // how this program describes itself
  Platform3 = 3,
  Platform4 = 4,
};

struct DevicePlatform {
  DevicePlatformKind kind = DevicePlatformKind::Detailed;
  PlatformDetail detail;  // written and compared only for Detailed

  friend bool operator==(const DevicePlatform& a, const DevicePlatform& b) {
    return a.kind == b.kind && (a.kind != DevicePlatformKind::Detailed || a.detail == b.detail);
  }
};

// The two levels of a DevicePlatform: its index, then for Detailed the detail
// index, then for Named the text. Every DeviceDescriptor goes through these.
void encode_device_platform(Writer& w, const DevicePlatform& platform);
DevicePlatform decode_device_platform(Reader& r);

void encode(Writer& w, const DevicePlatform& platform);
void decode(Reader& r, DevicePlatform& platform);
std::string debug_string(const DevicePlatform& platform);
std::string debug_string(const PlatformDetail& detail);

struct DeviceDescriptor {
  std::string name;
  DevicePlatform platform;
  DeviceKind kind = DeviceKind::Kind0;
  QUORVEL_RECORD(DeviceDescriptor, name, platform, kind)
};

// ---- records of the requests -------------------------------------------------

struct AuthStep {
  struct RequestCode {
    EmailAddress email;
    QUORVEL_RECORD(RequestCode, email)
  };
  struct SubmitCode {
    UnitMarker marker = UnitMarker::Zero;
    EmailAddress email;
    std::uint32_t code = 0;  // the number the user typed
    QUORVEL_RECORD(SubmitCode, marker, email, code)
  };
  static constexpr std::array<std::string_view, 2> kind_names{"RequestCode", "SubmitCode"};

  std::variant<RequestCode, SubmitCode> value;
  friend bool operator==(const AuthStep&, const AuthStep&) = default;
};

struct Stamp {
  std::uint32_t id = 0;
  std::optional<DateTime> date;
  std::uint16_t number = 0;
  QUORVEL_RECORD(Stamp, id, date, number)
};

struct DeviceEntryItem {
  DateTime date;
  std::string first_text;
  std::string second_text;
  std::optional<std::uint64_t> value_1;
  std::optional<std::uint64_t> value_2;
  std::optional<std::uint64_t> value_3;
  QUORVEL_RECORD(DeviceEntryItem, date, first_text, second_text, value_1, value_2, value_3)
};

struct DeviceEntry {
  DeviceDescriptor descriptor;
  std::uint64_t number = 0;
  std::vector<DeviceEntryItem> items;
  QUORVEL_RECORD(DeviceEntry, descriptor, number, items)
};

// The optional record inside Authenticate; always absent when sent from here.
struct AuthenticateExtra {
  std::uint8_t extra_byte = 0;
  std::uint16_t extra_1 = 0;
  std::uint16_t extra_2 = 0;
  std::uint16_t extra_3 = 0;
  QUORVEL_RECORD(AuthenticateExtra, extra_byte, extra_1, extra_2, extra_3)
};

struct ServerRequest {
  struct GetAccountInfo {
    QUORVEL_RECORD(GetAccountInfo)
  };
  struct UploadBlock {
    std::uint32_t block_id = 0;
    Bytes content;
    std::uint16_t reserved_model = 0;
    UploadKind upload_kind = UploadKind::Kind0;
    DateTime last_modified_date;
    QUORVEL_RECORD(UploadBlock, block_id, content, reserved_model, upload_kind, last_modified_date)
  };
  struct BlockAck {
    AckKind ack_kind = AckKind::Kind0;
    std::uint32_t block_id = 0;
    QUORVEL_RECORD(BlockAck, ack_kind, block_id)
  };
  struct GrantAccess {
    std::optional<std::uint32_t> extra_number;
    std::vector<std::uint32_t> extra_ids;
    GrantKind grant_kind = GrantKind::Kind0;
    std::optional<EmailAddress> email;
    QUORVEL_RECORD(GrantAccess, extra_number, extra_ids, grant_kind, email)
  };
  struct RevokeAccess {
    std::uint64_t grant_id = 0;
    QUORVEL_RECORD(RevokeAccess, grant_id)
  };
  struct ReportStamps {
    std::vector<std::uint32_t> ids;
    std::vector<Stamp> stamps;
    QUORVEL_RECORD(ReportStamps, ids, stamps)
  };
  struct Authenticate {
    DeviceDescriptor device;
    std::string fingerprint;
    std::string user;
    std::string domain;
    std::optional<AuthenticateExtra> extra_record;
    AuthStep step;
    QUORVEL_RECORD(Authenticate, device, fingerprint, user, domain, extra_record, step)
  };
  struct SubmitData {
    std::string first_text;
    std::string second_text;
    Bytes data;
    QUORVEL_RECORD(SubmitData, first_text, second_text, data)
  };
  struct ReportDevices {
    std::vector<DeviceEntry> entries;
    QUORVEL_RECORD(ReportDevices, entries)
  };
  struct ListDevices {
    QUORVEL_RECORD(ListDevices)
  };
  struct SetDeviceStatus {
    DeviceStatus status = DeviceStatus::Available;
    QUORVEL_RECORD(SetDeviceStatus, status)
  };
  struct RelayToDevice {
    std::uint64_t device_id = 0;  // the addressed device
    Bytes payload;                // one encoded peer message
    QUORVEL_RECORD(RelayToDevice, device_id, payload)
  };
  static constexpr std::array<std::string_view, 12> kind_names{
      "GetAccountInfo", "UploadBlock",   "BlockAck",    "GrantAccess",     "RevokeAccess",  "ReportStamps",
      "Authenticate",   "SubmitData",    "ReportDevices", "ListDevices",   "SetDeviceStatus", "RelayToDevice"};

  std::variant<GetAccountInfo, UploadBlock, BlockAck, GrantAccess, RevokeAccess, ReportStamps, Authenticate,
               SubmitData, ReportDevices, ListDevices, SetDeviceStatus, RelayToDevice>
      value;
  friend bool operator==(const ServerRequest&, const ServerRequest&) = default;
};

struct RequestEnvelope {
  std::uint16_t request_id = 0;
  std::vector<std::uint32_t> extra_ids;  // always empty when sent from here
  ServerRequest request;
  QUORVEL_RECORD(RequestEnvelope, request_id, extra_ids, request)
};

// ---- records of the responses ------------------------------------------------

struct AccessGrant {
  std::uint64_t grant_id = 0;  // what RevokeAccess names
  std::optional<EmailAddress> email;
  QUORVEL_RECORD(AccessGrant, grant_id, email)
};

struct AccountInfo {
  EmailAddress email;
  std::uint64_t counter_1 = 0;
  std::uint64_t counter_2 = 0;
  std::optional<std::string> extra_text_1;
  std::optional<std::string> extra_text_2;
  std::string extra_text_3;
  std::uint32_t extra_number = 0;
  std::vector<AccessGrant> access_grants;
  QUORVEL_RECORD(AccountInfo, email, counter_1, counter_2, extra_text_1, extra_text_2, extra_text_3, extra_number,
                 access_grants)
};

struct BlockOrder {
  std::uint32_t block_id = 0;
  BlockAction action = BlockAction::UploadKind1;
  QUORVEL_RECORD(BlockOrder, block_id, action)
};

struct TokenUpdate {
  struct Unchanged {
    QUORVEL_RECORD(Unchanged)
  };
  struct NewToken {
    Bytes token;
    QUORVEL_RECORD(NewToken, token)
  };
  struct SignOut {
    QUORVEL_RECORD(SignOut)
  };
  static constexpr std::array<std::string_view, 3> kind_names{"Unchanged", "NewToken", "SignOut"};

  std::variant<Unchanged, NewToken, SignOut> value;
  friend bool operator==(const TokenUpdate&, const TokenUpdate&) = default;
};

struct DeviceRecord {
  std::uint64_t device_id = 0;
  std::string extra_text_1;
  std::string extra_text_2;
  DeviceDescriptor descriptor;
  DeviceStatus status = DeviceStatus::Status0;
  QUORVEL_RECORD(DeviceRecord, device_id, extra_text_1, extra_text_2, descriptor, status)
};

struct ServerResponse {
  using AccountInfo = ::quorvel::AccountInfo;
  struct BlockData {
    std::uint32_t block_id = 0;
    std::uint16_t reserved_model = 0;
    DateTime last_modified_date;
    Bytes content;
    QUORVEL_RECORD(BlockData, block_id, reserved_model, last_modified_date, content)
  };
  struct IdStatus {
    std::uint32_t id = 0;
    bool flag = false;
    QUORVEL_RECORD(IdStatus, id, flag)
  };
  struct BlockRequests {
    std::vector<BlockOrder> orders;
    QUORVEL_RECORD(BlockRequests, orders)
  };
  struct AuthResult {
    std::optional<UnitMarker> marker_1;
    UnitMarker marker_2 = UnitMarker::Zero;
    TokenUpdate token;
    QUORVEL_RECORD(AuthResult, marker_1, marker_2, token)
  };
  struct TextStatus {
    std::optional<std::string> text;
    bool flag = false;
    QUORVEL_RECORD(TextStatus, text, flag)
  };
  struct FlagStatus {
    bool flag = false;
    QUORVEL_RECORD(FlagStatus, flag)
  };
  struct AccountTokenUpdate {
    TokenUpdate token;
    QUORVEL_RECORD(AccountTokenUpdate, token)
  };
  struct Devices {
    std::vector<DeviceRecord> devices;
    QUORVEL_RECORD(Devices, devices)
  };
  static constexpr std::array<std::string_view, 9> kind_names{
      "AccountInfo", "BlockData",  "IdStatus",           "BlockRequests", "AuthResult",
      "TextStatus",  "FlagStatus", "AccountTokenUpdate", "Devices"};

  std::variant<AccountInfo, BlockData, IdStatus, BlockRequests, AuthResult, TextStatus, FlagStatus,
               AccountTokenUpdate, Devices>
      value;
  friend bool operator==(const ServerResponse&, const ServerResponse&) = default;
};

struct ResponseEnvelope {
  std::uint16_t request_id = 0;
  ServerResponse response;
  QUORVEL_RECORD(ResponseEnvelope, request_id, response)
};

// ---- the message of the signalling socket ------------------------------------

struct WsMessage {
  struct Ping {
    QUORVEL_RECORD(Ping)
  };
  struct Pong {
    QUORVEL_RECORD(Pong)
  };
  using Request = RequestEnvelope;
  using Response = ResponseEnvelope;
  struct Relay {
    SenderKind sender_kind = SenderKind::Device;
    std::uint64_t device_id = 0;  // the sending device
    Bytes payload;                // one encoded peer message
    QUORVEL_RECORD(Relay, sender_kind, device_id, payload)
  };
  static constexpr std::array<std::string_view, 5> kind_names{"Ping", "Pong", "Request", "Response", "Relay"};

  std::variant<Ping, Pong, Request, Response, Relay> value;
  friend bool operator==(const WsMessage&, const WsMessage&) = default;
};

void encode(Writer& w, const AuthStep& step);
void decode(Reader& r, AuthStep& step);
std::string debug_string(const AuthStep& step);
void encode(Writer& w, const ServerRequest& request);
void decode(Reader& r, ServerRequest& request);
std::string debug_string(const ServerRequest& request);
void encode(Writer& w, const TokenUpdate& token);
void decode(Reader& r, TokenUpdate& token);
std::string debug_string(const TokenUpdate& token);
void encode(Writer& w, const ServerResponse& response);
void decode(Reader& r, ServerResponse& response);
std::string debug_string(const ServerResponse& response);
void encode(Writer& w, const WsMessage& message);
void decode(Reader& r, WsMessage& message);
std::string debug_string(const WsMessage& message);

// ---- frames ------------------------------------------------------------------

// A frame this program sends: the message count, then each message in order.
Bytes encode_ws_messages(std::span<const WsMessage> messages);

// One envelope alone: the content of a Request, and the sign-in POST body.
Bytes encode_request_envelope(const RequestEnvelope& envelope);

// A frame from the server: exactly one message, no count; bytes after the
// message are ignored. Any bad field fails the whole frame.
std::expected<WsMessage, DecodeError> decode_ws_message(ByteView frame);

// An envelope at the start of `bytes`: the content of a Response, and the
// sign-in answer. Bytes after it are ignored.
std::expected<ResponseEnvelope, DecodeError> decode_server_response(ByteView bytes);

// The server's side of the same formats, which this program never needs
// itself; the local stand-in server's tests check their own codec against
// these.
Bytes encode_server_frame(const WsMessage& message);
Bytes encode_response_envelope(const ResponseEnvelope& envelope);
std::expected<std::vector<WsMessage>, DecodeError> decode_client_frame(ByteView frame);
std::expected<RequestEnvelope, DecodeError> decode_request_envelope(ByteView bytes);

}  // namespace quorvel
