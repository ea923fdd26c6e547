#include "protocol/ws_message.hpp"

#include <gtest/gtest.h>

#include <set>

#include "unit/support/hex.hpp"
#include "unit/support/bytes.hpp"

namespace quorvel {
namespace {

using testing::hex;

using testing::concat;

WsMessage request(std::uint16_t id, ServerRequest req) { return WsMessage{WsMessage::Request{id, {}, std::move(req)}}; }

const std::string kFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

ServerRequest::Authenticate sign_in(AuthStep step) {
  return ServerRequest::Authenticate{
      .device = DeviceDescriptor{"Desktop", DevicePlatform{DevicePlatformKind::Platform2, {}}, DeviceKind::Kind7},
      .fingerprint = kFingerprint,
      .user = "a",
      .domain = "b",
      .extra_record = std::nullopt,
      .step = std::move(step),
  };
}

const DateTime kDate = DateTime::from_unix(1704164645);  // 2024-01-02T03:04:05Z

// ---- what this program writes ---------------------------------------------

struct ClientFrameCase {
  std::string name;
  std::vector<WsMessage> messages;
  Bytes expected;
};

TEST(WsMessageFormat, ClientFramesHaveTheirWireBytes) {
  const Bytes sign_in_head = concat({hex("00 00 06 07"), testing::bytes_of("Desktop"), hex("02 07 40"), testing::bytes_of(kFingerprint),
                                     hex("01 61 01 62 00")});
  const std::vector<ClientFrameCase> cases = {
      {"ping", {WsMessage{WsMessage::Ping{}}}, hex("01 00")},
      {"pong", {WsMessage{WsMessage::Pong{}}}, hex("01 01")},
      {"heartbeat availability",
       {request(0, ServerRequest{ServerRequest::SetDeviceStatus{DeviceStatus::Available}})},
       hex("01 02 00 00 0A 02")},
      {"account info id 1", {request(1, ServerRequest{ServerRequest::GetAccountInfo{}})}, hex("01 02 01 00 00")},
      {"account info id 300", {request(300, ServerRequest{ServerRequest::GetAccountInfo{}})}, hex("01 02 AC 02 00 00")},
      {"relay to device",
       {request(5, ServerRequest{ServerRequest::RelayToDevice{1, hex("00")}})},
       hex("01 02 05 00 0B 01 01 00")},
      {"block ack", {request(0, ServerRequest{ServerRequest::BlockAck{AckKind::Kind0, 5}})}, hex("01 02 00 00 02 00 05")},
      {"upload block",
       {request(0, ServerRequest{ServerRequest::UploadBlock{9, hex("AA BB CC"), 0, UploadKind::Kind1, kDate}})},
       concat({hex("01 02 00 00 01 09 03 AA BB CC 00 01 14"), testing::bytes_of("2024-01-02T03:04:05Z")})},
      {"empty batch", {}, hex("00")},
      {"batch of two",
       {request(7, ServerRequest{ServerRequest::BlockAck{AckKind::Kind0, 5}}),
        request(8, ServerRequest{ServerRequest::BlockAck{AckKind::Kind0, 6}})},
       hex("02 02 07 00 02 00 05 02 08 00 02 00 06")},
      {"grant access",
       {request(2, ServerRequest{ServerRequest::GrantAccess{std::nullopt, {}, GrantKind::Kind1, EmailAddress{"a", "b"}}})},
       hex("01 02 02 00 03 00 00 01 01 01 61 01 62")},
      {"first sign-in body as a request",
       {request(0, ServerRequest{sign_in(AuthStep{AuthStep::RequestCode{{"a", "b"}}})})},
       concat({hex("01 02"), sign_in_head, hex("00 01 61 01 62")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = encode_ws_messages(c.messages);
    EXPECT_EQ(frame, c.expected);
    auto back = decode_client_frame(frame);
    ASSERT_TRUE(back.has_value()) << decode_error_text(back.error());
    EXPECT_EQ(*back, c.messages);
  }
}

TEST(WsMessageFormat, SignInBodiesAreBareEnvelopes) {
  const Bytes head = concat({hex("00 00 06 07"), testing::bytes_of("Desktop"), hex("02 07 40"), testing::bytes_of(kFingerprint),
                             hex("01 61 01 62 00")});
  struct Case {
    std::string name;
    AuthStep step;
    Bytes tail;
  };
  const std::vector<Case> cases = {
      {"request code", AuthStep{AuthStep::RequestCode{{"a", "b"}}}, hex("00 01 61 01 62")},
      {"submit code", AuthStep{AuthStep::SubmitCode{UnitMarker::Zero, {"a", "b"}, 123456}},
       hex("01 00 01 61 01 62 C0 C4 07")},
      {"largest code", AuthStep{AuthStep::SubmitCode{UnitMarker::Zero, {"a", "b"}, 4294967295u}},
       hex("01 00 01 61 01 62 FF FF FF FF 0F")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestEnvelope envelope{0, {}, ServerRequest{sign_in(c.step)}};
    const Bytes body = encode_request_envelope(envelope);
    EXPECT_EQ(body, concat({head, c.tail}));
    auto back = decode_request_envelope(body);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, envelope);
  }
}

// ---- what the server sends --------------------------------------------------

ResponseEnvelope response(std::uint16_t id, ServerResponse r) { return ResponseEnvelope{id, std::move(r)}; }

WsMessage device_list(DeviceRecord record) {
  return WsMessage{response(0, ServerResponse{ServerResponse::Devices{{std::move(record)}}})};
}

TEST(WsMessageFormat, ServerFramesDecode) {
  struct Case {
    std::string name;
    Bytes frame;
    WsMessage expected;
  };
  const DeviceRecord device7{7, "", "", DeviceDescriptor{"", DevicePlatform{DevicePlatformKind::Platform2, {}},
                                                         DeviceKind::Kind7},
                             DeviceStatus::Available};
  const std::vector<Case> cases = {
      {"ping", hex("00"), WsMessage{WsMessage::Ping{}}},
      {"ping with trailing bytes", hex("00 FF FF"), WsMessage{WsMessage::Ping{}}},
      {"pong", hex("01"), WsMessage{WsMessage::Pong{}}},
      {"relay", hex("04 00 01 01 00"), WsMessage{WsMessage::Relay{SenderKind::Device, 1, hex("00")}}},
      {"relay payload is not text", hex("04 00 01 02 FF FE"),
       WsMessage{WsMessage::Relay{SenderKind::Device, 1, hex("FF FE")}}},
      {"sign out", hex("03 00 07 02"),
       WsMessage{response(0, ServerResponse{ServerResponse::AccountTokenUpdate{TokenUpdate{TokenUpdate::SignOut{}}}})}},
      {"new token", hex("03 00 07 01 03 0A 0B 0C"),
       WsMessage{response(
           0, ServerResponse{ServerResponse::AccountTokenUpdate{TokenUpdate{TokenUpdate::NewToken{hex("0A 0B 0C")}}}})}},
      {"devices", hex("03 00 08 01 07 00 00 00 02 07 02"), device_list(device7)},
      {"largest request id", hex("03 FF FF 03 06 01"),
       WsMessage{response(65535, ServerResponse{ServerResponse::FlagStatus{true}})}},
      {"detailed platform", hex("03 00 08 01 07 00 00 00 00 04 01 78 07 02"), [&] {
         DeviceRecord r = device7;
         r.descriptor.platform = DevicePlatform{DevicePlatformKind::Detailed, {PlatformDetailKind::Named, "x"}};
         return device_list(r);
       }()},
      {"block data content is not text",
       concat({hex("03 00 01 09 00 14"), testing::bytes_of("2024-01-02T03:04:05Z"), hex("02 C3 28")}),
       WsMessage{response(0, ServerResponse{ServerResponse::BlockData{9, 0, kDate, hex("C3 28")}})}},
      {"block data date with offset is taken in UTC",
       concat({hex("03 00 01 09 00 19"), testing::bytes_of("2024-01-02T04:04:05+01:00"), hex("00")}),
       WsMessage{response(0, ServerResponse{ServerResponse::BlockData{9, 0, kDate, {}}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_ws_message(c.frame);
    ASSERT_TRUE(decoded.has_value()) << decode_error_text(decoded.error());
    EXPECT_EQ(*decoded, c.expected) << debug_string(*decoded);
  }
}

TEST(WsMessageFormat, SignInAnswersDecode) {
  const auto new_token = TokenUpdate{TokenUpdate::NewToken{hex("0A 0B 0C")}};
  struct Case {
    std::string name;
    Bytes body;
    ResponseEnvelope expected;
  };
  const std::vector<Case> cases = {
      {"marker absent", hex("00 04 00 00 01 03 0A 0B 0C"),
       response(0, ServerResponse{ServerResponse::AuthResult{std::nullopt, UnitMarker::Zero, new_token}})},
      {"marker present", hex("00 04 01 00 00 01 03 0A 0B 0C"),
       response(0, ServerResponse{ServerResponse::AuthResult{UnitMarker::Zero, UnitMarker::Zero, new_token}})},
      {"trailing bytes ignored", hex("00 04 00 00 01 03 0A 0B 0C EE EE"),
       response(0, ServerResponse{ServerResponse::AuthResult{std::nullopt, UnitMarker::Zero, new_token}})},
      {"unchanged", hex("00 04 00 00 00"),
       response(0, ServerResponse{ServerResponse::AuthResult{std::nullopt, UnitMarker::Zero, TokenUpdate{}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_server_response(c.body);
    ASSERT_TRUE(decoded.has_value()) << decode_error_text(decoded.error());
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(WsMessageFormat, DevicePlatformHasTwoLevels) {
  Writer w;
  encode_device_platform(w, DevicePlatform{DevicePlatformKind::Detailed, {PlatformDetailKind::Named, "x"}});
  EXPECT_EQ(w.data(), hex("00 04 01 78"));

  // The payload of a kind that carries none is neither written nor compared.
  Writer plain;
  encode_device_platform(plain, DevicePlatform{DevicePlatformKind::Platform2, {PlatformDetailKind::Named, "x"}});
  EXPECT_EQ(plain.data(), hex("02"));
  EXPECT_EQ((DevicePlatform{DevicePlatformKind::Platform2, {PlatformDetailKind::Named, "x"}}),
            (DevicePlatform{DevicePlatformKind::Platform2, {}}));

  for (const auto& bytes : {hex("00 02"), hex("03")}) {
    Reader r(bytes);
    DevicePlatform p = decode_device_platform(r);
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(p.detail.text, "");
  }
}

// ---- the reader's refusals ----------------------------------------------------

struct Refusal {
  std::string name;
  Bytes bytes;
  DecodeError expected;
};

TEST(WsMessageFormat, ServerFrameRefusals) {
  const auto device = [](std::string_view platform, std::string_view kind_and_status) {
    return concat({hex("03 00 08 01 07 00 00 00"), hex(platform), hex(kind_and_status)});
  };
  const std::vector<Refusal> cases = {
      {"empty frame", {}, DecodeError::TruncatedInput},
      {"message index 5", hex("05"), DecodeError::InvalidValue},
      {"relay sender kind 1", hex("04 01 01 01 00"), DecodeError::InvalidValue},
      {"relay cut short", hex("04 00 01 02 00"), DecodeError::TruncatedInput},
      {"token update index 3", hex("03 00 07 03"), DecodeError::InvalidValue},
      {"response index 9", hex("03 00 09"), DecodeError::InvalidValue},
      {"request index 12", hex("02 00 00 0C"), DecodeError::InvalidValue},
      {"device status 3", device("02", "07 03"), DecodeError::InvalidValue},
      {"device kind 9", device("02", "09 02"), DecodeError::InvalidValue},
      {"platform index 5", device("05", "07 02"), DecodeError::InvalidValue},
      {"platform detail index 5", device("00 05", "07 02"), DecodeError::InvalidValue},
      {"device list cut short", hex("03 00 08 02 07 00 00 00 02 07 02"), DecodeError::TruncatedInput},
      {"request id too wide", hex("03 FF FF 04 06 01"), DecodeError::OverlongVarint},
      {"flag byte 2", hex("03 00 06 02"), DecodeError::InvalidBool},
      {"option byte 2", hex("03 00 05 02"), DecodeError::InvalidOptionTag},
      {"device name not UTF-8", hex("03 00 08 01 07 00 00 02 C3 28 02 07 02"), DecodeError::InvalidUtf8},
      {"grant address not UTF-8", hex("03 00 00 01 61 01 62 00 00 00 00 00 00 01 05 01 01 FF 00"),
       DecodeError::InvalidUtf8},
      {"block data date not RFC 3339", concat({hex("03 00 01 09 00 0A"), testing::bytes_of("2024-01-02"), hex("00")}),
       DecodeError::InvalidValue},
      {"block action 5", hex("03 00 03 01 09 05"), DecodeError::InvalidValue},
      {"auth step index 2", concat({hex("02 00 00 06 07"), testing::bytes_of("Desktop"), hex("02 07 00 00 00 00 02")}),
       DecodeError::InvalidValue},
      {"submit code marker 1", concat({hex("02 00 00 06 00 02 07 00 00 00 00 01 01 00 00 00")}),
       DecodeError::InvalidValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_ws_message(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << debug_string(*decoded);
    EXPECT_EQ(decoded.error(), c.expected) << decode_error_text(decoded.error());
  }
}

TEST(WsMessageFormat, SignInAnswerRefusals) {
  const std::vector<Refusal> cases = {
      {"empty body", {}, DecodeError::TruncatedInput},
      {"marker present with value 1", hex("00 04 01 01 00 01 03 0A 0B 0C"), DecodeError::InvalidValue},
      {"second marker 1", hex("00 04 00 01 01 03 0A 0B 0C"), DecodeError::InvalidValue},
      {"token cut short", hex("00 04 00 00 01 03 0A 0B"), DecodeError::TruncatedInput},
      {"response index 9", hex("00 09"), DecodeError::InvalidValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_server_response(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.expected) << decode_error_text(decoded.error());
  }
}

// ---- every kind survives its own writer and reader ---------------------------

std::vector<ServerRequest> every_request() {
  const DeviceDescriptor descriptor{"Phone é", DevicePlatform{DevicePlatformKind::Detailed, {PlatformDetailKind::Named, "os"}},
                                    DeviceKind::Kind8};
  return {
      ServerRequest{ServerRequest::GetAccountInfo{}},
      ServerRequest{ServerRequest::UploadBlock{70000, hex("00 FF 80"), 65535, UploadKind::Kind2,
                                               DateTime::from_unix(-1, 500'000'000)}},
      ServerRequest{ServerRequest::BlockAck{AckKind::Kind1, 4294967295u}},
      ServerRequest{ServerRequest::GrantAccess{12, {1, 2, 300}, GrantKind::Kind0, std::nullopt}},
      ServerRequest{ServerRequest::RevokeAccess{18446744073709551615ull}},
      ServerRequest{ServerRequest::ReportStamps{{5}, {Stamp{1, kDate, 2}, Stamp{3, std::nullopt, 65535}}}},
      ServerRequest{ServerRequest::Authenticate{descriptor, "fp", "u", "d", AuthenticateExtra{255, 1, 2, 65535},
                                                AuthStep{AuthStep::SubmitCode{UnitMarker::Zero, {"u", "d"}, 0}}}},
      ServerRequest{ServerRequest::SubmitData{"one", "two", hex("C3 28")}},
      ServerRequest{ServerRequest::ReportDevices{
          {DeviceEntry{descriptor, 9, {DeviceEntryItem{kDate, "f", "s", 1, std::nullopt, 18446744073709551615ull}}},
           DeviceEntry{}}}},
      ServerRequest{ServerRequest::ListDevices{}},
      ServerRequest{ServerRequest::SetDeviceStatus{DeviceStatus::Status1}},
      ServerRequest{ServerRequest::RelayToDevice{1ull << 63, hex("05 04 03")}},
  };
}

std::vector<ServerResponse> every_response() {
  return {
      ServerResponse{AccountInfo{{"me", "example.org"},
                                 1,
                                 18446744073709551615ull,
                                 "t1",
                                 std::nullopt,
                                 "t3",
                                 77,
                                 {AccessGrant{3, EmailAddress{"x", "y"}}, AccessGrant{4, std::nullopt}}}},
      ServerResponse{ServerResponse::BlockData{1, 2, DateTime::from_unix(1704164645, 123'000'000), hex("01 02")}},
      ServerResponse{ServerResponse::IdStatus{42, true}},
      ServerResponse{ServerResponse::BlockRequests{
          {BlockOrder{1, BlockAction::UploadKind1}, BlockOrder{2, BlockAction::Drop}, BlockOrder{3, BlockAction::AckOther}}}},
      ServerResponse{ServerResponse::AuthResult{UnitMarker::Zero, UnitMarker::Zero, TokenUpdate{TokenUpdate::SignOut{}}}},
      ServerResponse{ServerResponse::TextStatus{"hello", false}},
      ServerResponse{ServerResponse::FlagStatus{true}},
      ServerResponse{ServerResponse::AccountTokenUpdate{TokenUpdate{TokenUpdate::NewToken{hex("AB")}}}},
      ServerResponse{ServerResponse::Devices{
          {DeviceRecord{1, "a", "b", DeviceDescriptor{"n", DevicePlatform{DevicePlatformKind::Detailed, {PlatformDetailKind::Detail3, {}}}, DeviceKind::Kind0}, DeviceStatus::Status0},
           DeviceRecord{2, "", "", DeviceDescriptor{"m", DevicePlatform{DevicePlatformKind::Platform4, {}}, DeviceKind::Kind7}, DeviceStatus::Available}}}},
  };
}

template <class Kinds>
void expect_every_kind(const std::vector<Kinds>& samples) {
  std::set<std::size_t> seen;
  for (const auto& s : samples) seen.insert(s.value.index());
  EXPECT_EQ(seen.size(), Kinds::kind_names.size());
}

TEST(WsMessageFormat, EveryRequestKindRoundTrips) {
  const auto requests = every_request();
  expect_every_kind(requests);
  std::vector<WsMessage> batch;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(ServerRequest::kind_names[requests[i].value.index()]);
    const RequestEnvelope envelope{static_cast<std::uint16_t>(1000 + i), {7}, requests[i]};
    auto back = decode_request_envelope(encode_request_envelope(envelope));
    ASSERT_TRUE(back.has_value()) << decode_error_text(back.error());
    EXPECT_EQ(*back, envelope) << debug_string(back->request);
    batch.push_back(WsMessage{envelope});
  }
  // The server frame form of a request, and all of them as one client frame.
  for (const auto& message : batch) EXPECT_EQ(decode_ws_message(encode_server_frame(message)), message);
  EXPECT_EQ(decode_client_frame(encode_ws_messages(batch)), batch);
}

TEST(WsMessageFormat, EveryResponseKindRoundTrips) {
  const auto responses = every_response();
  expect_every_kind(responses);
  for (const auto& r : responses) {
    SCOPED_TRACE(ServerResponse::kind_names[r.value.index()]);
    const ResponseEnvelope envelope{300, r};
    auto back = decode_server_response(encode_response_envelope(envelope));
    ASSERT_TRUE(back.has_value()) << decode_error_text(back.error());
    EXPECT_EQ(*back, envelope) << debug_string(back->response);
    EXPECT_EQ(decode_ws_message(encode_server_frame(WsMessage{envelope})), WsMessage{envelope});
  }
}

TEST(WsMessageFormat, EveryTruncationOfAFrameFails) {
  // Cutting a message anywhere must fail rather than yield a shorter value.
  std::vector<WsMessage> messages;
  for (const auto& r : every_response()) messages.push_back(WsMessage{ResponseEnvelope{1, r}});
  for (const auto& r : every_request()) messages.push_back(WsMessage{RequestEnvelope{1, {}, r}});
  messages.push_back(WsMessage{WsMessage::Relay{SenderKind::Device, 5, hex("01 02 03")}});
  for (const auto& message : messages) {
    const Bytes frame = encode_server_frame(message);
    for (std::size_t n = 0; n < frame.size(); ++n) {
      auto decoded = decode_ws_message(ByteView(frame).first(n));
      EXPECT_FALSE(decoded.has_value()) << debug_string(message) << " cut at " << n;
    }
  }
}

TEST(WsMessageFormat, DebugPrintNamesKindsAndFields) {
  EXPECT_EQ(debug_string(WsMessage{WsMessage::Ping{}}), "Ping");
  EXPECT_EQ(debug_string(request(3, ServerRequest{ServerRequest::SetDeviceStatus{DeviceStatus::Available}})),
            "Request(RequestEnvelope { request_id: 3, extra_ids: [], request: SetDeviceStatus { status: Available } })");
  EXPECT_EQ(to_string(EmailAddress{"Me", "Example.org"}), "Me@Example.org");
}

}  // namespace
}  // namespace quorvel
