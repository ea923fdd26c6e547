#pragma once
// The text forms in which session descriptions and candidates cross the
// WebRTC layer's boundary, read and written without the stack: another
// device sends them, so their reading stands apart where it can be tested
// and fuzzed on its own.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// A description longer than this is refused unread: real ones, candidates
// and all, stay within a few KiB, and reading JSON costs many times its size.
inline constexpr std::size_t kMaxSessionDescriptionBytes = 64 * 1024;
// Arrays and objects nested deeper than this are refused as they are met:
// the form itself is one object of two texts.
inline constexpr int kMaxSessionDescriptionDepth = 16;

// The session description JSON form: {"type": ..., "sdp": ...}.
struct SessionDescriptionText {
  std::string type;  // "offer", "answer", "pranswer" or "rollback"
  std::string sdp;
};

// Refuses a text over `kMaxSessionDescriptionBytes` or nested deeper than
// `kMaxSessionDescriptionDepth`, with the reason.
std::expected<SessionDescriptionText, std::string> parse_session_description(std::string_view json);
std::string write_session_description(const SessionDescriptionText& description);

// The origin line ("o=...") of a session description in JSON text, or none.
std::optional<std::string> session_origin(std::string_view json);

// A candidate's text as the stack takes it: the record's text, with
// "candidate:" put in front when it lacks it.
std::string candidate_line(std::string_view text);

}  // namespace quorvel
