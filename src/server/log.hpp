#pragma once
// The server's log: one line per event on standard error, which systemd's
// journal takes as it is. A line names the device and the remote address
// where there are some; never a token, a code (except where printing it is
// its delivery) or a payload.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvel::server {

// `text` safe to print as part of one line: every byte that is not printable
// ASCII or part of printable UTF-8 (control characters, C1 controls, line
// and paragraph separators, direction overrides, broken sequences) becomes
// \xNN, and a backslash becomes \\, so that outside text can neither end the
// line, forge another, drive the terminal nor pass for an escape.
std::string escaped(std::string_view text);

// Writes "quorvel-server: " + escaped `text` + "\n" in one write, so that
// lines of several threads never mix and no text can make two lines of one.
void log_line(std::string_view text);

template <class... Args>
void log_event(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quorvel::server
