#include "main/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "main/cli.hpp"
#include "platform/linux/memory.hpp"
#include "platform/linux/os_handles.hpp"
#include "platform/linux/runtime.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {

namespace {

std::vector<std::string>& arguments_storage() {
  static std::vector<std::string> arguments;
  return arguments;
}

}  // namespace

void prepare_process() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    // Nothing can be reported without the standard descriptors.
    if (opened < 0) std::abort();
    if (opened != fd) {
      if (::dup2(opened, fd) < 0) std::abort();
      ::close(opened);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Each peer connection holds some 40 descriptors of the WebRTC stack while
  // it is being opened: the usual soft limit of 1024 runs out with a few
  // dozen, and nothing else could then be served.
  // Children get the limit they would have had back.
  raise_descriptor_limit();
  keep_large_allocations_apart();
}

void set_process_arguments(int argc, char** argv) {
  auto& arguments = arguments_storage();
  arguments.assign(argv, argv + argc);
}

const std::vector<std::string>& process_arguments() { return arguments_storage(); }

void start_runtime(std::function<boost::asio::awaitable<void>()> main_flow) {
  if (!main_flow) main_flow = [] { return run_cli(); };
  // Never destroyed: when the main flow returns the process ends at once, and
  // tearing the runtime down first would wait for blocking work (a terminal
  // reader, a child process) that nobody needs any more.
  Runtime* runtime = nullptr;
  try {
    runtime = new Runtime();
  } catch (...) {
    report_fatal(fatal_error_from(std::current_exception()));
    end_process(101);
  }
  try {
    runtime->block_on(main_flow());
  } catch (...) {
    report_fatal(fatal_error_from(std::current_exception()));
    end_process(101);
  }
}

}  // namespace quorvel
