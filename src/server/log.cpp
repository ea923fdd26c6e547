#include "server/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvel::server {

void log_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 17);
  line.append("quorvel-server: ").append(text).push_back('\n');
  // Standard error is unbuffered; one write keeps the line whole.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace quorvel::server
