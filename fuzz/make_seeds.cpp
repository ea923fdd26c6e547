// Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/:
// the fixtures of the unit tests, built the same way (the EBML and FLAC
// builders, the MP4 boxes, the records and frames of the format tests), and,
// when the media tools are installed, the small real files that the tool
// tests make. Run by hand after a change of format:
//
//   build-fuzz/fuzz/make_seeds fuzz/corpus

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/manager/wrtc/peer_message.hpp"
#include "app/manager/wrtc/send.hpp"
#include "content/content_source.hpp"
#include "db/pdb.hpp"
#include "encoding/compact.hpp"
#include "platform/linux/process.hpp"
#include "platform/linux/wrtc_description.hpp"
#include "protocol/ws_message.hpp"
#include "shows/show_metadata.hpp"
#include "storage/device_pairing.hpp"
#include "storage/settings.hpp"
#include "unit/support/ebml_builder.hpp"
#include "unit/support/flac_builder.hpp"

namespace quorvel {
namespace {

std::string g_root;

void make_folder(const std::string& path) { ::mkdir(path.c_str(), 0755); }

void write_seed(const std::string& target, const std::string& name, const std::string& bytes) {
  make_folder(g_root + "/" + target);
  std::ofstream out(g_root + "/" + target + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  write_seed(target, name, std::string(bytes.begin(), bytes.end()));
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a media tool quietly; false when it is missing or fails.
bool run_tool(const std::string& name, std::vector<std::string> arguments) {
  if (name == "ffmpeg") arguments.insert(arguments.begin(), {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
  auto result = run_process(name, arguments);
  if (!result || !result->succeeded()) {
    std::cerr << "skipped a seed: " << name << " is missing or failed\n";
    return false;
  }
  return true;
}

const DateTime kDate = DateTime::from_unix(1704164645);  // 2024-01-02T03:04:05Z

// ---- stored records -------------------------------------------------------------

template <class T>
void record_seed(int selector, const std::string& name, const T& value) {
  Bytes bytes{static_cast<std::uint8_t>(selector)};
  Bytes encoded = encode_compact(value);
  bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  write_seed("compact_records", name, bytes);
}

void compact_records_seeds() {
  record_seed(0, "keys", std::vector<Key>{Key{1, kDate, "Main key", {1, 2, 3, 4}, std::nullopt}});
  record_seed(1, "images", std::vector<Image>{{1, 3, MimeType::Png, ImageOrientation::Rotate90CW},
                                              {2, 4, MimeType::Jpeg, ImageOrientation::Vertical}});
  record_seed(2, "videos", std::vector<Video>{{1, 5, MimeType::Mp4, {1920, 1080}}, {2, 6, MimeType::Webm, {0, 0}}});
  record_seed(3, "artists", std::vector<Artist>{{1, "Band"}, {2, "Café"}});
  record_seed(4, "albums", std::vector<Album>{{1, "Album", 2, 1, 2001, std::map<std::uint16_t, std::uint16_t>{{1, 10}, {2, 3}}},
                                              {2, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt}});
  record_seed(5, "tracks", std::vector<Track>{{1, "Song", 1, 1, 7, Duration{215, 500'000'000}, 3, 1},
                                              {2, "Other", std::nullopt, std::nullopt, 8, Duration{}, std::nullopt,
                                               std::nullopt}});
  photos::Photo photo;
  photo.id = 1;
  photo.image_id = 2;
  photo.image_resized_512_id = 3;
  photo.user_md = {"IMG_0001", kDate};
  photo.photo_md = {DateTime::from_unix(1622543696, 250'000'000), "Canon", -40.446111, 79.982};
  record_seed(6, "photos", std::vector<photos::Photo>{photo});
  record_seed(7, "photo-albums", std::vector<photos::Album>{{1, {1, 2, 3}}, {2, {}}});
  Show film{1, "Some Film", 2, ShowMetadata(MovieMetadata{Movie{"Some Film", ReleaseDate::Year{2001}, 5400.5}}), 3};
  Show dated{2, "Dated", 4,
             ShowMetadata(MovieMetadata{Movie{"Dated", ReleaseDate::FullDate{CalendarDate{2001, 2, 3}}, 61.25}}), 5};
  record_seed(8, "shows", std::vector<Show>{film, dated});
  record_seed(9, "settings-key-map", SettingKeyMap{{0, 13}, {1, 14}});
  record_seed(10, "account-token", std::optional<Bytes>(Bytes{'t', 'o', 'k', 'e', 'n'}));
  DevicePairingMap pairings{{7, DevicePairing{7, kDate}}, {9, DevicePairing{9, std::nullopt}}};
  record_seed(11, "device-pairings", std::optional<DevicePairingMap>(pairings));
  record_seed(12, "local-reference", std::string("/home/user/Music/a.flac"));
  record_seed(13, "remote-reference", PeerRemoteRef{7, (std::uint64_t{300} << 32) | 5});
  Bytes metadata{14};
  encode_show_metadata(
      ShowMetadata(MovieMetadata{Movie{"Film", ReleaseDate::YearMonth{2001, 2}, 90.0}}), metadata);
  write_seed("compact_records", "show-metadata", metadata);
}

// ---- the head file ----------------------------------------------------------------

void head_file_seeds() {
  HeadBlockIndex head;
  head.registered_type_ids_to_block_ids = {{1, 1}, {5, 2}, {2, 3}, {4, 4}, {203, 5}, {202, 6},
                                           {200, 7}, {100, 8}, {101, 9}, {300, 10}, {3, 11}, {6, 12}};
  Block list{5, 42, kDate, 0, 0, std::nullopt, std::nullopt};
  Block local{13, 0, kDate, 0, CONTENT_REF_LOCAL, encode_compact(std::string("/home/user/Videos/a.mkv")),
              std::nullopt};
  Block remote{14, 0, kDate, 0, CONTENT_REF_REMOTE, encode_compact(PeerRemoteRef{7, 5}), std::nullopt};
  Block paged{15, 100, DateTime::from_unix(1704164645, 250'000'000), 1, 1, std::nullopt,
              std::vector<Page>{{1, 60}, {2, 40}}};
  head.index.blocks = {list, local, remote, paged};
  write_seed("head_file", "current", encode_head_file(head));
  write_seed("head_file", "first-start", encode_head_file(HeadBlockIndex{}));

  // Version 0 had no inline content in its blocks.
  Writer old;
  old.u8(0);
  old.u8(0);
  old.put(TypeIdMap{{1, 1}, {300, 10}});
  old.count(1);
  old.put(std::uint32_t{5}, std::uint64_t{42}, kDate, std::uint16_t{0}, std::uint16_t{0},
          std::optional<std::vector<Page>>{});
  old.put(std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{});
  write_seed("head_file", "version-0", old.take());
}

// ---- server frames --------------------------------------------------------------------

template <class Kinds, class Make>
void each_kind(Make make) {
  using Variant = decltype(Kinds::value);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (make(std::string(Kinds::kind_names[I]), Kinds{Variant(std::in_place_index<I>)}), ...);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

void ws_message_seeds() {
  each_kind<ServerRequest>([](const std::string& name, ServerRequest request) {
    WsMessage message{WsMessage::Request{1, {}, std::move(request)}};
    write_seed("ws_message", "client-" + name, encode_ws_messages(std::vector<WsMessage>{message}));
  });
  each_kind<ServerResponse>([](const std::string& name, ServerResponse response) {
    write_seed("ws_message", "server-" + name,
               encode_server_frame(WsMessage{WsMessage::Response{1, std::move(response)}}));
  });
  ServerRequest::Authenticate sign_in{
      DeviceDescriptor{"Desktop", DevicePlatform{DevicePlatformKind::Platform2, {}}, DeviceKind::Kind7},
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "a",
      "b",
      std::nullopt,
      AuthStep{AuthStep::SubmitCode{UnitMarker::Zero, EmailAddress{"a", "b"}, 123456}}};
  write_seed("ws_message", "sign-in-body", encode_request_envelope(RequestEnvelope{0, {}, ServerRequest{sign_in}}));
  ServerResponse::AuthResult result{std::nullopt, UnitMarker::Zero, TokenUpdate{TokenUpdate::NewToken{{1, 2, 3}}}};
  write_seed("ws_message", "sign-in-answer", encode_response_envelope(ResponseEnvelope{0, ServerResponse{result}}));
  AccountInfo info{EmailAddress{"a", "b"}, 1, 2, "x", std::nullopt, "y", 3, {AccessGrant{9, EmailAddress{"c", "d"}}}};
  write_seed("ws_message", "server-account-info-filled",
             encode_server_frame(WsMessage{WsMessage::Response{2, ServerResponse{info}}}));
  ServerResponse::Devices devices{{DeviceRecord{
      42, "", "", DeviceDescriptor{"Phone", DevicePlatform{DevicePlatformKind::Detailed,
                                                            PlatformDetail{PlatformDetailKind::Named, "os"}},
                                   DeviceKind::Kind1},
      DeviceStatus::Available}}};
  write_seed("ws_message", "server-devices-filled",
             encode_server_frame(WsMessage{WsMessage::Response{3, ServerResponse{devices}}}));
  ServerResponse::BlockData block{12, 0, kDate, {1, 2, 3}};
  ServerResponse::BlockRequests orders{{{12, BlockAction::UploadKind1}, {13, BlockAction::Drop}}};
  write_seed("ws_message", "server-block-data-filled",
             encode_server_frame(WsMessage{WsMessage::Response{4, ServerResponse{block}}}));
  write_seed("ws_message", "server-block-requests-filled",
             encode_server_frame(WsMessage{WsMessage::Response{5, ServerResponse{orders}}}));
  write_seed("ws_message", "server-ping", encode_server_frame(WsMessage{WsMessage::Ping{}}));
  write_seed("ws_message", "server-relay",
             encode_server_frame(WsMessage{WsMessage::Relay{SenderKind::Device, 42, {0, 1, 2}}}));
}

// ---- peer messages --------------------------------------------------------------------

void peer_message_seeds() {
  auto seed = [](const std::string& name, const PeerMessage& message) {
    write_seed("peer_message", name, encode_peer_message(message));
  };
  each_kind<PeerRequest>([&](const std::string& name, PeerRequest request) {
    seed("request-" + name, PeerMessage{PeerMessage::Request{300, std::move(request)}});
  });
  each_kind<PeerResponse>([&](const std::string& name, PeerResponse response) {
    seed("response-" + name, PeerMessage{PeerMessage::Response{300, std::move(response)}});
  });
  each_kind<PeerNotification>([&](const std::string& name, PeerNotification notification) {
    seed("notification-" + name, PeerMessage{PeerMessage::Notification{std::move(notification)}});
  });
  seed("ping", PeerMessage{PeerMessage::Ping{}});
  seed("pong", PeerMessage{PeerMessage::Pong{}});
  seed("multipart-full-slice", PeerMessage{MultipartPart{1, 1, 14, Bytes(1200, 0xA5)}});

  ShowPreview show{make_content_id(300, 7), MimeType::Mp4, Resolution{1280, 720},
                   MovieMetadata{Movie{"Film", ReleaseDate::FullDate{CalendarDate{2019, 5, 1}}, 90.5}},
                   PreviewImage{make_content_id(2, 3), MimeType::Jpeg, ImageOrientation::Rotate180}};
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
  seed("response-previews-filled",
       PeerMessage{PeerMessage::Response{1, PeerResponse{PeerResponse::ListPreviewsAvailable{
                                                kDate, {MediaPreview{show}, MediaPreview{track}}}}}});
  seed("request-sync-date-filled",
       PeerMessage{PeerMessage::Request{2, PeerRequest{PeerRequest::SetListPreviewsAvailableLastSyncDate{kDate}}}});
  seed("request-video-segment-filled",
       PeerMessage{PeerMessage::Request{3, PeerRequest{PeerRequest::VideoSegment{make_content_id(300, 7), 9, 1280,
                                                                                 720, 23, 60, 6}}}});
  seed("response-video-segment-filled",
       PeerMessage{PeerMessage::Response{3, PeerResponse{PeerResponse::VideoSegment{9, SegmentResult{Bytes{1, 2}}}}}});
  seed("request-chat-filled",
       PeerMessage{PeerMessage::Request{4, PeerRequest{PeerRequest::LLMSendMessage{
                                               {ChatMessage{"be brief", ChatRole::System},
                                                ChatMessage{"hello", ChatRole::User}}}}}});
  seed("request-terminal-input-filled",
       PeerMessage{PeerMessage::Request{5, PeerRequest{PeerRequest::TerminalInput{7, "ls -l\r"}}}});
  seed("response-terminal-input-error",
       PeerMessage{PeerMessage::Response{5, PeerResponse{PeerResponse::TerminalInput{std::string("closed")}}}});
  seed("notification-ice-filled",
       PeerMessage{PeerMessage::Notification{PeerNotification{PeerNotification::IceExchange{
           {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "0", 0, "abcd"}}}}});
  seed("notification-output-filled",
       PeerMessage{PeerMessage::Notification{PeerNotification{PeerNotification::TerminalOutput{7, Bytes{0xC3, 0x28}}}}});
}

// ---- what the connection layer reads -----------------------------------------------

const std::string kOfferSdp =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:"
    "DD:EE:FF\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";

const RTCIceCandidateInit kCandidate{"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "0", 0, "abcd"};

void wrtc_description_seeds() {
  auto description = [](const std::string& name, const std::string& json) {
    write_seed("wrtc_description", name, std::string(1, '\0') + json);
  };
  description("offer", write_session_description({"offer", kOfferSdp}));
  description("answer-lf", R"({"sdp":"v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\n","type":"answer"})");
  description("rollback", R"({"type":"rollback","sdp":""})");
  description("unknown-type", R"({"type":"bid","sdp":"o=x"})");
  auto candidate = [](const std::string& name, const RTCIceCandidateInit& record) {
    Bytes bytes{1};
    Bytes encoded = encode_compact(record);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    write_seed("wrtc_description", name, bytes);
  };
  candidate("candidate", kCandidate);
  candidate("candidate-bare", {"1 1 udp 2122260223 127.0.0.1 50000 typ host", std::nullopt, std::nullopt, std::nullopt});
  candidate("candidate-end", {"", "0", 0, std::nullopt});
}

void llm_reply_seeds() {
  const std::string reply =
      R"({"model":"qwen3:0.6b","created_at":"2024-01-02T03:04:05.123Z","message":{"role":"assistant","content":"Hel"},"done":false})"
      "\n"
      R"({"model":"qwen3:0.6b","created_at":"2024-01-02T03:04:05.2Z","message":{"role":"assistant","content":"lo","images":null},"done":false})"
      "\r\n\n"
      R"({"model":"qwen3:0.6b","created_at":"2024-01-02T03:04:06Z","message":{"role":"assistant","content":""},"done":true,"total_duration":5})"
      "\n";
  // The first byte counts the piece lengths that follow it.
  write_seed("llm_reply", "whole", std::string(1, '\0') + reply);
  write_seed("llm_reply", "cut", std::string("\3\5\1\40") + reply);
  write_seed("llm_reply", "no-last-break", std::string("\1\7") + reply.substr(0, reply.size() - 1));
  write_seed("llm_reply", "bad-line",
             std::string("\2\3\11") + reply.substr(0, 120) + "\nnot json\n" + reply.substr(120));
}

void multipart_seeds() {
  // The target reads these as its own steps; a few shapes to start from.
  write_seed("multipart", "splits", std::string("\0\x40\x10\1\2\1\1\2\0\x80\x30\x20\x10\4\x3c\1", 16));
  write_seed("multipart", "made-up", std::string("\3\xff\xff\3\x02\x81\0\0\1\4\x50\3\0\1\1", 15));
  write_seed("multipart", "mixed", std::string(64, '\x02') + std::string(64, '\x01') + std::string(32, '\x03'));
}

// A run of messages as the connection target reads it: flags, a 16-bit
// length, the message.
void connection_frame(std::string& run, std::uint8_t flags, const PeerMessage& message) {
  const Bytes bytes = encode_peer_message(message);
  run.push_back(static_cast<char>(flags));
  run.push_back(static_cast<char>(bytes.size() >> 8));
  run.push_back(static_cast<char>(bytes.size()));
  run.append(bytes.begin(), bytes.end());
}

void peer_connection_seeds() {
  constexpr std::uint8_t kChannel = 0, kRelayed = 1, kStranger = 2, kLater = 4 | (16 << 3);
  each_kind<PeerRequest>([&](const std::string& name, PeerRequest request) {
    std::string run;
    connection_frame(run, kChannel, PeerMessage{PeerMessage::Request{300, request}});
    connection_frame(run, kRelayed, PeerMessage{PeerMessage::Request{301, request}});
    connection_frame(run, kStranger, PeerMessage{PeerMessage::Request{302, std::move(request)}});
    write_seed("peer_connection", "request-" + name, run);
  });

  std::string session;
  connection_frame(session, kRelayed, PeerMessage{PeerMessage::Ping{}});
  connection_frame(session, kChannel,
                   PeerMessage{PeerMessage::Request{1, PeerRequest{PeerRequest::TerminalConnect{80, 24}}}});
  connection_frame(session, kChannel,
                   PeerMessage{PeerMessage::Request{2, PeerRequest{PeerRequest::LLMSendMessage{
                                                           {ChatMessage{"hello", ChatRole::User}}}}}});
  connection_frame(session, kRelayed,
                   PeerMessage{PeerMessage::Request{
                       3, PeerRequest{PeerRequest::WrtcHandshake{write_session_description({"offer", kOfferSdp})}}}});
  for (int i = 0; i < 3; ++i) {
    connection_frame(session, kRelayed,
                     PeerMessage{PeerMessage::Notification{PeerNotification{PeerNotification::IceExchange{kCandidate}}}});
  }
  connection_frame(session, kLater,
                   PeerMessage{PeerMessage::Request{
                       4, PeerRequest{PeerRequest::SetListPreviewsAvailableLastSyncDate{kDate}}}});
  write_seed("peer_connection", "session", session);

  // A request split in parts, the parts out of order and one twice.
  const Bytes whole = encode_peer_message(PeerMessage{PeerMessage::Request{
      9, PeerRequest{PeerRequest::LLMSendMessage{{ChatMessage{std::string(3000, 'q'), ChatRole::User}}}}}});
  const std::size_t count = multipart_part_count(whole.size());
  std::vector<PeerMessage> parts;
  for (std::size_t index = 1; index <= count; ++index) {
    const std::size_t from = (index - 1) * kMultipartChunkSize;
    const std::size_t to = std::min(whole.size(), from + kMultipartChunkSize);
    parts.push_back(PeerMessage{MultipartPart{7, static_cast<std::uint16_t>(index), static_cast<std::uint16_t>(count),
                                              Bytes(whole.begin() + static_cast<std::ptrdiff_t>(from),
                                                    whole.begin() + static_cast<std::ptrdiff_t>(to))}});
  }
  std::string split;
  connection_frame(split, kChannel, parts.back());
  for (const PeerMessage& part : parts) connection_frame(split, kChannel, part);
  write_seed("peer_connection", "split-request", split);
}

// ---- signatures and names ------------------------------------------------------------------

// Head window, tail window, then the file name, as the MIME target reads them.
void mime_seed(const std::string& name, std::string head, std::string tail, const std::string& file_name) {
  head.resize(25, 'x');
  if (tail.size() < 25) tail.insert(0, 25 - tail.size(), 'x');
  write_seed("mime_detect", name, head + tail + file_name);
}

void mime_detect_seeds() {
  mime_seed("jpeg", "\xFF\xD8\xFF\xE0", "\xFF\xD9", "a.jpg");
  mime_seed("png", "\x89PNG\r\n\x1A\n", "", "a.png");
  mime_seed("webp", "RIFF\x10\0\0\0WEBPVP8 ", "", "a.webp");
  mime_seed("tiff", std::string("II*\0", 4), "", "a.tif");
  mime_seed("dng", std::string("MM\0*", 4), "", "raw.DNG");
  mime_seed("heic", std::string("\0\0\0\x18" "ftypheic", 12), "", "a.heic");
  mime_seed("pbm", "P4\n", "", "a.pbm");
  mime_seed("gif", "GIF89a", "", "a.gif");
  mime_seed("ico", std::string("\0\0\1\0", 4), "", "a.ico");
  mime_seed("flac", "fLaC", "", "a.flac");
  mime_seed("mkv", "\x1A\x45\xDF\xA3", "", "a.webm");
  mime_seed("mp4", std::string("\0\0\0\x20" "ftypisom", 12), "", "a.mp4");
  mime_seed("svg", "<?xml version=\"1.0\"?><svg", "<rect/></svg>\n", "logo.svg");
}

void media_name_seeds() {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"film", "Some Film (2001).mkv"},
      {"poster", "Some Film (2001) - thumbnail.jpg"},
      {"full", "Show (2001-02-03) {imdb-tt0123456} - tag - other {k - v}.mp4"},
      {"day-first", "Film (03/02/2001).mkv"},
      {"month-first", "Film (02-03-2001).mkv"},
      {"signed-year", "Film (+12345).mkv"},
      {"white-space", "\xE2\x80\x83 Film \xC2\xA0(1999)\xE3\x80\x80.mkv"},
      {"no-date", "Film - tag.mkv"},
  };
  for (const auto& [seed, name] : names) write_seed("media_name", seed, name);
}

void date_time_seeds() {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"whole-second", "2024-05-06T07:08:09Z"},
      {"milliseconds", "2024-05-06T07:08:09.250Z"},
      {"microseconds", "2024-05-06T07:08:09.000001Z"},
      {"nanoseconds", "2024-05-06T07:08:09.000000001Z"},
      {"offset", "2024-05-06 07:08:09+02:00"},
      {"lenient", "2024-05-06t07:08:09.5utc \n"},
      {"leap-second", "2016-12-31T23:59:60.5Z"},
      {"large-year", "+10000-01-01T00:00:00Z"},
      {"negative-year", "-0001-12-31T23:59:59-23:59"},
      {"largest-year", "+99999999999-12-31T23:59:59+23:59"},
      {"calendar-date", "2001-02-03"},
      {"calendar-large-year", "+10000-01-01"},
  };
  for (const auto& [seed, text] : texts) write_seed("date_time", seed, text);
}

void ffprobe_json_seeds() {
  write_seed("ffprobe_json", "streams", std::string(R"({
    "programs": [],
    "streams": [
      {"codec_name": "aac", "duration": "61.500000", "tags": {"x": [1, 2.5, {"y": null}]}},
      {"width": 1280, "height": 720, "duration": "60.000000"}
    ],
    "format": {"duration": "61.5"}
})"));
  write_seed("ffprobe_json", "nulls", std::string(R"({"streams": [{"width": null, "height": 4294967295, "duration": null}]})"));
}

// ---- media files ---------------------------------------------------------------------

void matroska_seeds() {
  using namespace testing::ebml;
  const std::string tracks = element(kTracks, video_track(1, {1920, 1080, std::nullopt, std::nullopt, std::nullopt}) +
                                                  audio_track(2));
  write_seed("matroska", "plain", header() + segment(info(1000.0) + tracks + cluster()));
  write_seed("matroska", "webm-scale",
             header("webm") + segment(info(std::nullopt, 1000) +
                                      element(kTracks, video_track(1, {640, 480, 16, 9, 3})) + cluster()));
  // The track list behind the Clusters, found through the SeekHead; the seek
  // entries have fixed sizes, so the offsets can be computed in advance.
  const std::string seek_size_probe = element(kSeekHead, seek_entry(kInfo, 0) + seek_entry(kTracks, 0));
  const std::string front_info = info(2000.0);
  const std::string clusters = cluster() + cluster();
  const std::uint64_t info_at = seek_size_probe.size();
  const std::uint64_t tracks_at = info_at + front_info.size() + clusters.size();
  write_seed("matroska", "tracks-behind-clusters",
             header() + segment(element(kSeekHead, seek_entry(kInfo, info_at) + seek_entry(kTracks, tracks_at)) +
                                front_info + clusters + tracks));
  write_seed("matroska", "unknown-size-cluster",
             header() + segment(info(500.0) + unknown_size_element(kCluster, uint_element(kClusterTimestamp, 0)) +
                                cluster() + tracks));
}

void mp4_seeds() {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto be16 = [](std::uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
  auto zeros = [](std::size_t n) { return std::string(n, '\0'); };
  auto box = [&](const std::string& type, const std::string& payload) {
    return be32(static_cast<std::uint32_t>(payload.size() + 8)) + type + payload;
  };
  auto large_box = [&](const std::string& type, const std::string& payload) {
    return be32(1) + type + be32(0) + be32(static_cast<std::uint32_t>(payload.size() + 16)) + payload;
  };
  auto tkhd = [&](std::uint16_t width, std::uint16_t height, int version) {
    std::string times = version == 1 ? zeros(32) : zeros(20);
    return box("tkhd", std::string(1, static_cast<char>(version)) + zeros(3) + times + zeros(52) +
                           be32(std::uint32_t{width} << 16) + be32(std::uint32_t{height} << 16));
  };
  auto mdhd = [&](std::uint32_t time_scale, std::uint64_t duration, int version) {
    if (version == 1) {
      return box("mdhd", "\x01" + zeros(3) + zeros(16) + be32(time_scale) + be32(static_cast<std::uint32_t>(duration >> 32)) +
                             be32(static_cast<std::uint32_t>(duration)) + zeros(4));
    }
    return box("mdhd", zeros(12) + be32(time_scale) + be32(static_cast<std::uint32_t>(duration)) + zeros(4));
  };
  auto hdlr = [&](const std::string& handler) { return box("hdlr", zeros(8) + handler + zeros(12) + std::string("name\0", 5)); };
  auto avc1 = [&](std::uint16_t width, std::uint16_t height) {
    return box("avc1", zeros(6) + be16(1) + zeros(16) + be16(width) + be16(height) + zeros(50));
  };
  auto trak = [&](const std::string& handler, const std::string& header, const std::string& media_header,
                  const std::string& entries) {
    std::string stsd = box("stsd", zeros(4) + be32(entries.empty() ? 0 : 1) + entries);
    return box("trak", header + box("mdia", media_header + hdlr(handler) + box("minf", box("stbl", stsd))));
  };
  const std::string ftyp = box("ftyp", "isom" + be32(512) + "isomiso2avc1mp41");
  write_seed("mp4", "video", ftyp + box("moov", trak("vide", tkhd(1280, 720, 0), mdhd(90000, 900000, 0), avc1(1920, 1080))));
  const std::string audio = trak("soun", tkhd(0, 0, 0), mdhd(48000, 48000, 0), box("mp4a", zeros(28)));
  const std::string video = trak("vide", tkhd(640, 360, 1), mdhd(1000, 1234567, 1), box("hvc1", zeros(78)));
  write_seed("mp4", "large-moov-version-1", ftyp + large_box("moov", audio + video) + be32(0) + "mdat" + zeros(16));
}

void flac_seeds() {
  write_seed("flac", "comments-picture-padding",
             testing::flac::header(44100, 441000, {"TITLE=Song", "Artist=Band", "no equals sign", "ALBUM=Caf\xC3\xA9"},
                                   16, 8));
  write_seed("flac", "unknown-length", testing::flac::header(22050, 0, {}));
}

// The small real files of the tool tests, where the tools are at hand.
void tool_seeds(const std::string& work) {
  const std::string mkv = work + "/clip.mkv";
  if (run_tool("ffmpeg", {"-f", "lavfi", "-i", "testsrc=size=16x16:rate=10", "-f", "lavfi", "-i",
                          "sine=sample_rate=8000", "-t", "0.1", "-c:v", "mpeg4", "-c:a", "flac", mkv})) {
    write_seed("matroska", "ffmpeg", read_whole(mkv));
    if (run_tool("mkvpropedit", {mkv, "--edit", "track:v1", "--set", "display-unit=3", "--set", "display-width=16",
                                 "--set", "display-height=9", "--set",
                                 "name=a long enough track name to need more room than before"})) {
      write_seed("matroska", "mkvpropedit", read_whole(mkv));
    }
    auto probe = run_process("ffprobe", {"-v", "error", "-show_entries", "stream=width,height,duration:format=duration",
                                         "-of", "json", mkv});
    if (probe && probe->succeeded()) write_seed("ffprobe_json", "ffprobe", Bytes(probe->standard_output));
  }
  const std::string mp4 = work + "/clip.mp4";
  if (run_tool("ffmpeg", {"-f", "lavfi", "-i", "testsrc=size=16x16:rate=10", "-t", "0.1", "-c:v", "libx264", mp4})) {
    write_seed("mp4", "ffmpeg", read_whole(mp4));
  }
  const std::string flac = work + "/tone.flac";
  if (run_tool("ffmpeg", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "0.02", flac}) &&
      run_tool("metaflac", {"--remove-all-tags", "--set-tag=TITLE=Caf\xC3\xA9", "--set-tag=Artist=Band", flac}) &&
      run_tool("metaflac", {"--remove", "--block-type=PADDING", "--dont-use-padding", flac})) {
    write_seed("flac", "ffmpeg-metaflac", read_whole(flac));
  }
  for (const std::string extension : {"jpg", "png", "tiff"}) {
    const std::string photo = work + "/photo." + extension;
    if (run_tool("ffmpeg", {"-f", "lavfi", "-i", "testsrc=size=16x16", "-frames:v", "1", photo}) &&
        run_tool("exiftool", {"-q", "-overwrite_original", "-IFD0:Make=Canon", "-IFD0:Orientation#=6",
                              "-ExifIFD:CreateDate=2021:06:01 12:34:56", "-ExifIFD:OffsetTimeDigitized=+02:00",
                              "-GPS:GPSLatitude=40.446111", "-GPS:GPSLatitudeRef=S", "-GPS:GPSLongitude=79.982",
                              "-GPS:GPSLongitudeRef=E", photo})) {
      write_seed("exif", extension, read_whole(photo));
    }
  }
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds <corpus folder>\n";
    return 2;
  }
  quorvel::g_root = argv[1];
  quorvel::make_folder(quorvel::g_root);
  char work_template[] = "/tmp/quorvel-seeds-XXXXXX";
  const char* work = ::mkdtemp(work_template);
  if (work == nullptr) return 1;
  quorvel::compact_records_seeds();
  quorvel::head_file_seeds();
  quorvel::ws_message_seeds();
  quorvel::peer_message_seeds();
  quorvel::wrtc_description_seeds();
  quorvel::llm_reply_seeds();
  quorvel::multipart_seeds();
  quorvel::peer_connection_seeds();
  quorvel::mime_detect_seeds();
  quorvel::media_name_seeds();
  quorvel::date_time_seeds();
  quorvel::ffprobe_json_seeds();
  quorvel::matroska_seeds();
  quorvel::mp4_seeds();
  quorvel::flac_seeds();
  quorvel::tool_seeds(work);
  quorvel::run_process("rm", {"-rf", work});
  return 0;
}
