#include "platform/linux/wrtc_description.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvel {

namespace {

struct TooDeep {};

}  // namespace

std::expected<SessionDescriptionText, std::string> parse_session_description(std::string_view json) {
  if (json.size() > kMaxSessionDescriptionBytes) {
    return std::unexpected(fmt::format("a session description of {} bytes is longer than {}", json.size(),
                                       kMaxSessionDescriptionBytes));
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(json, [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
      using Event = nlohmann::json::parse_event_t;
      if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxSessionDescriptionDepth) {
        throw TooDeep{};
      }
      return true;
    });
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  } catch (const TooDeep&) {
    return std::unexpected(fmt::format("a session description nested deeper than {}", kMaxSessionDescriptionDepth));
  }
  if (!value.is_object()) return std::unexpected(std::string("a session description must be an object"));
  auto type = value.find("type");
  if (type == value.end()) return std::unexpected(std::string("missing field `type`"));
  if (!type->is_string()) return std::unexpected(std::string("field `type` must be a string"));
  std::string type_text = type->get<std::string>();
  if (type_text != "offer" && type_text != "answer" && type_text != "pranswer" && type_text != "rollback") {
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of `offer`, `pranswer`, `answer`, `rollback`",
                                       type_text));
  }
  auto sdp = value.find("sdp");
  if (sdp == value.end()) return std::unexpected(std::string("missing field `sdp`"));
  if (!sdp->is_string()) return std::unexpected(std::string("field `sdp` must be a string"));
  return SessionDescriptionText{std::move(type_text), sdp->get<std::string>()};
}

std::string write_session_description(const SessionDescriptionText& description) {
  nlohmann::json value = nlohmann::json::object();
  value["type"] = description.type;
  value["sdp"] = description.sdp;
  return value.dump();
}

std::optional<std::string> session_origin(std::string_view json) {
  auto parsed = parse_session_description(json);
  if (!parsed) return std::nullopt;
  std::string_view sdp = parsed->sdp;
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t end = sdp.find('\n', at);
    std::string_view line = sdp.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("o=")) return std::string(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::string candidate_line(std::string_view text) {
  std::string line(text);
  if (!line.starts_with("candidate:")) line.insert(0, "candidate:");
  return line;
}

}  // namespace quorvel
