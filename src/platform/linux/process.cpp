#include "platform/linux/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "platform/linux/os_handles.hpp"

extern char** environ;

namespace quorvel {

namespace {

// The child of vfork: it runs on the parent's memory and stack until its
// exec, with the parent's thread waiting, so only system calls from here on
// (glibc's execvpe searches PATH without allocating), every value prepared
// by the parent. It starts with every signal blocked (see run_process).
[[noreturn]] void run_child(pid_t parent, int input_fd, int out_fd, int err_fd, int report_fd, char* const* argv) {
  // Killed with the thread that started it: a program that is killed leaves
  // no ffmpeg behind. A parent already gone before this line is caught by
  // the check after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_errno_and_exit(report_fd);
  if (::getppid() != parent) ::_exit(127);
  // A group of its own, so that the whole of it can be killed at once.
  if (::setpgid(0, 0) != 0) report_errno_and_exit(report_fd);
  restore_inherited_descriptor_limit();
  // The server ignores SIGPIPE and its workers may block signals; the child
  // starts with the ordinary defaults instead. A handler of the parent's
  // must not run here, on the parent's memory: each one caught is reset
  // before any signal is let in.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) ::sigaction(signal, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(input_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) report_errno_and_exit(report_fd);
  close_inherited_descriptors(report_fd);
  ::execvpe(argv[0], argv, environ);
  report_errno_and_exit(report_fd);
  ::_exit(127);
}

// Appends what fits under `limit`; true when something did not fit.
bool append_within(std::vector<std::uint8_t>& sink, const std::uint8_t* data, std::size_t size, std::size_t limit) {
  const std::size_t room = limit > sink.size() ? limit - sink.size() : 0;
  sink.insert(sink.end(), data, data + std::min(room, size));
  return size > room;
}

}  // namespace

std::expected<ProcessOutput, std::error_code> run_process(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          ProcessLimits limits) {
  int out_pipe[2];
  int err_pipe[2];
  int report_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  UniqueFd report_read(report_pipe[0]);
  UniqueFd report_write(report_pipe[1]);
  UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) return std::unexpected(errno_code(errno));

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const int input_fd = input.get();
  const int out_fd = out_write.get();
  const int err_fd = err_write.get();
  const int report_fd = report_write.get();
  // vfork, not fork: a fork copies the page tables of the whole program and
  // makes every page it has written copy-on-write, which its other threads
  // then pay for in page faults, a burst at every ffmpeg run (in this
  // paravirtualised guest tens of ms of a Pong's round trip). No signal is
  // let in until the child has put its handlers back to the defaults.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t pid = ::vfork();
  if (pid == 0) run_child(parent, input_fd, out_fd, err_fd, report_fd, argv.data());
  const int spawn_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::unexpected(errno_code(spawn_error));
  // Only the child may hold the write ends, so that its exit ends our reads.
  out_write.reset();
  err_write.reset();
  report_write.reset();
  input.reset();
  int child_error = 0;
  if (ssize_t got = read_start_report(report_read.get(), child_error); got != 0) {
    int status = 0;
    wait_for_child(pid, status);
    return std::unexpected(errno_code(got < 0 ? errno : child_error));
  }

  ProcessOutput output;
  // Reserved whole when bounded: growing by doubling would copy the output
  // and briefly hold it twice, while unwritten pages cost nothing.
  if (limits.max_standard_output != SIZE_MAX) output.standard_output.reserve(limits.max_standard_output);
  int read_error = 0;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::vector<std::uint8_t>* sinks[2] = {&output.standard_output, &output.standard_error};
  const std::size_t bounds[2] = {limits.max_standard_output, limits.max_standard_error};
  std::uint8_t chunk[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        const bool over = append_within(*sinks[i], chunk, static_cast<std::size_t>(n), bounds[i]);
        if (over && i == 0) output.output_limit_reached = true;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (n < 0) read_error = errno;
        fds[i].fd = -1;
      }
    }
    if (read_error != 0 || output.output_limit_reached) break;
  }
  // Output past its bound would never be used: the child goes at once,
  // rather than being left to fill memory and disk on its side.
  if (output.output_limit_reached) ::kill(-pid, SIGKILL);
  // Closing our ends before waiting lets a child still writing end on a
  // broken pipe instead of blocking forever.
  out_read.reset();
  err_read.reset();

  int status = 0;
  if (int wait_error = wait_for_child(pid, status); wait_error != 0) return std::unexpected(errno_code(wait_error));
  if (read_error != 0) return std::unexpected(errno_code(read_error));
  if (WIFEXITED(status)) {
    output.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.signal = WTERMSIG(status);
  }
  return output;
}

bool is_executable_file(const char* path) {
  struct stat info {};
  return path != nullptr && *path != '\0' && ::stat(path, &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path, X_OK) == 0;
}

std::optional<std::string> find_program(const std::string& program, std::optional<std::string_view> search_path) {
  if (program.find('/') != std::string::npos) return program;
  std::string_view rest = "/bin:/usr/bin";
  if (search_path) {
    rest = *search_path;
  } else if (const char* path = std::getenv("PATH")) {
    rest = path;
  }
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    // "./" keeps a program of the current folder from being looked up again
    // when it is started.
    std::string candidate = fmt::format("{}/{}", folder.empty() ? "." : folder, program);
    if (is_executable_file(candidate.c_str())) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::string ffprobe_input_path(const std::string& path) {
  // ffprobe reads an argument that begins with "-" as an option, and a
  // leading "name:" as a protocol; "./" keeps such a relative path naming
  // the same file.
  std::string_view first = std::string_view(path).substr(0, path.find('/'));
  bool misread = path.starts_with('-') || first.find(':') != std::string_view::npos;
  return misread && !path.starts_with('/') ? "./" + path : path;
}

}  // namespace quorvel
