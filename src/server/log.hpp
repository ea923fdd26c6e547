#pragma once
// The server's log: one line per event on standard error, which systemd's
// journal takes as it is. A line names the device and the remote address
// where there are some; never a token, a code (except where printing it is
// its delivery) or a payload.

#include <string_view>

#include <fmt/format.h>

namespace quorvel::server {

// Writes "quorvel-server: " + `text` + "\n" in one write, so that lines of
// several threads never mix.
void log_line(std::string_view text);

template <class... Args>
void log_event(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quorvel::server
