// Reads the server and peer message formats with the program's own codec,
// for tests that compare it with an independent one.
//
// Each line on standard input is a JSON object {"form": F, "hex": H}; each
// answer is one line: {"ok": true, "value": V, "hex": H2} with the decoded
// value and its re-encoding, or {"ok": false, "error": E} with the decode
// error's name. Forms: "server-frame" (one message), "client-frame" (a count,
// then messages), "request-envelope", "response-envelope", "peer-message"
// (one message between devices).
//
// Values: records are objects keyed by field name; enumerations with fields
// are objects whose "kind" is the kind's name, merged with its fields (a kind
// without fields is {"kind": name} alone; DevicePlatform and PlatformDetail
// use their index as "kind"); plain enumerations are their number; bytes are
// lowercase hex; date-times are the text the writer puts on the wire; absent
// optionals are null.
//
// In peer messages besides:
// - MimeType is its variant index (Mp4 is 14), not its numeric code.
// - MediaPreview is a kind: "kind" is "ShowPreview" or "TrackPreview".
// - ShowMetadata is {"kind": "MovieMetadata", "movie": {"title", "release_date",
//   "duration_in_seconds"}}; ReleaseDate is a kind: {"kind": "Year", "year"},
//   {"kind": "YearMonth", "year", "month"} or {"kind": "FullDate", "date"} with
//   the date as its wire text (YYYY-MM-DD).
// - A Duration is {"seconds": S, "nanoseconds": N} as read, nanoseconds below
//   one second.
// - A double is a JSON number when finite, else the string "NaN", "Infinity"
//   or "-Infinity"; the re-encoding shows its exact bits.
// - A map (album_disc_to_track_count_map) is an object keyed by the key in
//   decimal; it is re-encoded in ascending key order.
// - The `segment` of a VideoSegment answer is its bytes in hex on success,
//   null for the failure form.

#include <cmath>
#include <iostream>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "app/manager/wrtc/peer_message.hpp"
#include "protocol/ws_message.hpp"

namespace quorvel {
namespace {

using nlohmann::json;

std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

template <class T>
concept Kinds = requires(const T& v) {
  T::kind_names;
  v.value.index();
};

template <class T>
json to_json(const T& v);

template <class T>
json record_to_json(const T& v) {
  json out = json::object();
  std::string_view names = T::compact_field_names();
  std::apply(
      [&](const auto&... field) {
        [[maybe_unused]] auto one = [&](const auto& f) {
          while (!names.empty() && (names.front() == ' ' || names.front() == ',')) names.remove_prefix(1);
          std::size_t end = names.find_first_of(", ");
          std::string name(names.substr(0, end));
          names.remove_prefix(end == std::string_view::npos ? names.size() : end);
          out[name] = to_json(f);
        };
        (one(field), ...);
      },
      v.compact_fields());
  return out;
}

template <class T>
json to_json(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_same_v<T, MimeType>) {
    return mime_type_index(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    return static_cast<double>(v);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::uint64_t>(std::to_underlying(v));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::uint64_t>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return to_hex(v);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return format_rfc3339(v);
  } else if constexpr (std::is_same_v<T, Duration>) {
    return {{"seconds", v.seconds}, {"nanoseconds", v.nanoseconds}};
  } else if constexpr (is_map<T>::value) {
    json out = json::object();
    for (const auto& [key, value] : v) out[std::to_string(key)] = to_json(value);
    return out;
  } else if constexpr (std::is_same_v<T, SegmentResult>) {
    return v.bytes ? json(to_hex(*v.bytes)) : json(nullptr);
  } else if constexpr (std::is_same_v<T, MediaPreview>) {
    return std::visit(
        [](const auto& preview) {
          json out = record_to_json(preview);
          out["kind"] = std::string(std::decay_t<decltype(preview)>::compact_type_name());
          return out;
        },
        v.value);
  } else if constexpr (std::is_same_v<T, ShowMetadata>) {
    return {{"kind", "MovieMetadata"}, {"movie", to_json(v.movie())}};
  } else if constexpr (std::is_same_v<T, Movie>) {
    return {{"title", v.title},
            {"release_date", to_json(v.release_date)},
            {"duration_in_seconds", to_json(v.duration_in_seconds)}};
  } else if constexpr (std::is_same_v<T, ReleaseDate>) {
    if (const auto* year = std::get_if<ReleaseDate::Year>(&v.value)) return {{"kind", "Year"}, {"year", year->year}};
    if (const auto* ym = std::get_if<ReleaseDate::YearMonth>(&v.value)) {
      return {{"kind", "YearMonth"}, {"year", ym->year}, {"month", ym->month}};
    }
    return {{"kind", "FullDate"}, {"date", format_calendar_date(std::get<ReleaseDate::FullDate>(v.value).date)}};
  } else if constexpr (is_optional<T>::value) {
    return v ? to_json(*v) : json(nullptr);
  } else if constexpr (is_vector<T>::value) {
    json out = json::array();
    for (const auto& e : v) out.push_back(to_json(e));
    return out;
  } else if constexpr (std::is_same_v<T, PlatformDetail>) {
    json out = {{"kind", std::to_underlying(v.kind)}};
    if (v.kind == PlatformDetailKind::Named) out["text"] = v.text;
    return out;
  } else if constexpr (std::is_same_v<T, DevicePlatform>) {
    json out = {{"kind", std::to_underlying(v.kind)}};
    if (v.kind == DevicePlatformKind::Detailed) out["detail"] = to_json(v.detail);
    return out;
  } else if constexpr (Kinds<T>) {
    json out = std::visit([](const auto& alternative) { return record_to_json(alternative); }, v.value);
    out["kind"] = std::string(T::kind_names[v.value.index()]);
    return out;
  } else {
    static_assert(CompactRecord<T>, "no JSON form for this type");
    return record_to_json(v);
  }
}

template <class T>
json answer(const std::expected<T, DecodeError>& decoded, Bytes (*reencode)(const T&)) {
  if (!decoded) return {{"ok", false}, {"error", decode_error_name(decoded.error())}};
  return {{"ok", true}, {"value", to_json(*decoded)}, {"hex", to_hex(reencode(*decoded))}};
}

json handle(const json& request) {
  const std::string form = request.at("form").get<std::string>();
  const auto bytes = from_hex(request.at("hex").get<std::string>());
  if (!bytes) return {{"ok", false}, {"error", "BadHex"}};
  if (form == "server-frame") return answer(decode_ws_message(*bytes), &encode_server_frame);
  if (form == "client-frame") {
    return answer<std::vector<WsMessage>>(decode_client_frame(*bytes), [](const std::vector<WsMessage>& messages) {
      return encode_ws_messages(messages);
    });
  }
  if (form == "request-envelope") return answer(decode_request_envelope(*bytes), &encode_request_envelope);
  if (form == "response-envelope") return answer(decode_server_response(*bytes), &encode_response_envelope);
  if (form == "peer-message") {
    return answer<PeerMessage>(decode_peer_message(*bytes),
                               [](const PeerMessage& message) { return encode_peer_message(message); });
  }
  return {{"ok", false}, {"error", "UnknownForm"}};
}

}  // namespace
}  // namespace quorvel

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    nlohmann::json reply;
    try {
      reply = quorvel::handle(nlohmann::json::parse(line));
    } catch (const nlohmann::json::exception& e) {
      reply = {{"ok", false}, {"error", "BadRequest"}, {"detail", e.what()}};
    }
    std::cout << reply.dump() << '\n' << std::flush;
  }
  return 0;
}
