#include "app/app/panic_report.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace quorvel {

namespace {

std::string_view bare_file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string format_panic_report(const FatalError& error) {
  const auto& where = error.where();
  std::string location = fmt::format("({}:{}:{})", bare_file_name(where.file_name()), where.line(), where.column());
  std::string message = error.message() ? fmt::format("Panic occurred: {} at {}\n\n", *error.message(), location)
                                        : fmt::format("Unknown panic occurred at {}\n\n", location);
  return fmt::format("[error] {}{}\n", message, render_stack_trace(error.frames()));
}

void report_panic(const FatalError& error) {
  std::string text = format_panic_report(error);
  ::flockfile(stdout);
  // Whatever the program printed before goes out first, then the report as
  // one piece straight to the descriptor.
  std::fflush(stdout);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::funlockfile(stdout);
}

void install_panic_report() { set_fatal_handler(&report_panic); }

}  // namespace quorvel
