#pragma once
// The text forms in which session descriptions and candidates cross the
// WebRTC layer's boundary, read and written without the stack: another
// device sends them, so their reading stands apart where it can be tested
// and fuzzed on its own.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The session description JSON form: {"type": ..., "sdp": ...}.
struct SessionDescriptionText {
  std::string type;  // "offer", "answer", "pranswer" or "rollback"
  std::string sdp;
};

std::expected<SessionDescriptionText, std::string> parse_session_description(std::string_view json);
std::string write_session_description(const SessionDescriptionText& description);

// The origin line ("o=...") of a session description in JSON text, or none.
std::optional<std::string> session_origin(std::string_view json);

// A candidate's text as the stack takes it: the record's text, with
// "candidate:" put in front when it lacks it.
std::string candidate_line(std::string_view text);

}  // namespace quorvel
