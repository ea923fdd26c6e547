#include "platform/linux/shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/os_handles.hpp"
#include "platform/linux/process.hpp"

extern char** environ;

namespace quorvel {

namespace {

// A child that ignores the hang-up is killed after this long.
constexpr int kHangUpGraceMilliseconds = 3000;

std::string failure(std::string_view step, int error) {
  return fmt::format("{}: {} (errno {})", step, std::generic_category().message(error), error);
}

struct Account {
  std::string shell;
  std::string home;
};

Account account_from_password_database() {
  Account account;
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    if (found->pw_shell != nullptr) account.shell = found->pw_shell;
    if (found->pw_dir != nullptr) account.home = found->pw_dir;
  }
  return account;
}

// The environment as it stands, with SHELL replaced. Returns its PATH and HOME
// beside it, for the look-up and the working folder.
std::vector<std::string> child_environment(const std::string& login_shell, std::string& path, std::string& home) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("SHELL=")) continue;
    if (text.starts_with("PATH=")) path = std::string(text.substr(5));
    if (text.starts_with("HOME=")) home = std::string(text.substr(5));
    entries.emplace_back(text);
  }
  entries.push_back("SHELL=" + login_shell);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

bool set_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool set_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// After the fork in a process with many threads: only async-signal-safe calls
// from here on, every value prepared by the parent.
[[noreturn]] void run_child(int slave, int report_fd, const char* file, char* const* argv, char* const* envp,
                            const char* working_folder) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) ::sigaction(number, &default_action, nullptr);

  if (::setsid() < 0) report_errno_and_exit(report_fd);
  restore_inherited_descriptor_limit();
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) report_errno_and_exit(report_fd);
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(slave, target) < 0) report_errno_and_exit(report_fd);
  }
  // Everything else this process had open stays here.
  close_inherited_descriptors(report_fd);
  // A home folder that cannot be entered leaves the shell where it is.
  if (working_folder != nullptr && *working_folder != '\0') (void)::chdir(working_folder);
  ::execve(file, argv, envp);
  report_errno_and_exit(report_fd);
  ::_exit(127);
}

int poll_retrying(pollfd* fds, nfds_t count, int timeout_ms) {
  for (;;) {
    int ready = ::poll(fds, count, timeout_ms);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

}  // namespace

std::expected<std::shared_ptr<PtyProcess>, std::string> PtyProcess::spawn(const std::string& program,
                                                                          const std::vector<std::string>& arguments,
                                                                          TerminalSize size) {
  // Everything the child needs is made here, before the fork.
  Account account = account_from_password_database();
  std::string login_shell = is_executable_file(account.shell.c_str()) ? account.shell : "/bin/sh";
  std::string path;
  std::string home;
  std::vector<std::string> environment = child_environment(login_shell, path, home);
  if (home.empty()) home = account.home;
  std::optional<std::string> file = find_program(program, path);
  if (!file) return std::unexpected(fmt::format("{} not found in PATH", program));
  std::vector<std::string> argument_strings;
  argument_strings.reserve(arguments.size() + 1);
  argument_strings.push_back(program);
  argument_strings.insert(argument_strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = pointers(argument_strings);
  std::vector<char*> envp = pointers(environment);

  winsize window{};
  window.ws_row = size.rows;
  window.ws_col = size.cols;
  window.ws_xpixel = size.pixel_width;
  window.ws_ypixel = size.pixel_height;
  int master_fd = -1;
  int slave_fd = -1;
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &window) != 0) {
    return std::unexpected(failure("cannot open a pseudo-terminal", errno));
  }
  UniqueFd master(master_fd);
  UniqueFd slave(slave_fd);
  // No other child of this process may inherit either side.
  if (!set_close_on_exec(master.get()) || !set_close_on_exec(slave.get()) || !set_non_blocking(master.get())) {
    return std::unexpected(failure("cannot set up the pseudo-terminal", errno));
  }
  int event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_fd < 0) return std::unexpected(failure("cannot make an event descriptor", errno));
  UniqueFd hang_up_event(event_fd);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(failure("cannot make a pipe", errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(failure("cannot fork", errno));
  if (pid == 0) {
    run_child(slave.get(), report_write.get(), file->c_str(), argv.data(), envp.data(), home.c_str());
  }
  // Only the child holds the subordinate side from now on, so that reading
  // ends once it and everything it started have closed it.
  slave.reset();
  report_write.reset();
  int child_error = 0;
  if (ssize_t got = read_start_report(report_read.get(), child_error); got != 0) {
    int status = 0;
    wait_for_child(pid, status);
    if (got < 0) return std::unexpected(failure("cannot learn whether the program started", errno));
    return std::unexpected(failure(fmt::format("cannot start {}", *file), child_error));
  }

  auto process = std::shared_ptr<PtyProcess>(new PtyProcess());
  process->master_ = master.release();
  process->hang_up_event_ = hang_up_event.release();
  process->pid_ = pid;
  // The child is not reaped yet, so its id is still ours.
  long pid_fd = ::syscall(SYS_pidfd_open, pid, 0);
  process->pid_fd_ = pid_fd >= 0 ? static_cast<int>(pid_fd) : -1;
  if (process->pid_fd_ >= 0) set_close_on_exec(process->pid_fd_);
  return process;
}

PtyProcess::~PtyProcess() {
  bool reaped = false;
  {
    std::lock_guard lock(child_mutex_);
    reaped = reaped_;
  }
  if (!reaped && pid_ > 0) {
    // Nobody waited for it: leave neither a running shell nor a zombie.
    ::kill(-pid_, SIGHUP);
    ::kill(-pid_, SIGKILL);
    int status = 0;
    wait_for_child(pid_, status);
  }
  if (master_ >= 0) ::close(master_);
  if (hang_up_event_ >= 0) ::close(hang_up_event_);
  if (pid_fd_ >= 0) ::close(pid_fd_);
}

void PtyProcess::signal_group(int signal_number) {
  std::lock_guard lock(child_mutex_);
  if (!reaped_) ::kill(-pid_, signal_number);
}

void PtyProcess::hang_up() {
  if (hung_up_.exchange(true)) return;
  std::uint64_t one = 1;
  ssize_t ignored = ::write(hang_up_event_, &one, sizeof one);
  (void)ignored;
  signal_group(SIGHUP);
}

std::expected<std::size_t, std::error_code> PtyProcess::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    if (hung_up()) return 0;
    pollfd fds[2] = {{master_, POLLIN, 0}, {hang_up_event_, POLLIN, 0}};
    if (poll_retrying(fds, 2, -1) < 0) return std::unexpected(errno_code(errno));
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(master_, buffer.data(), buffer.size());
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return 0;
    if (errno == EAGAIN || errno == EINTR) continue;
    // EIO: the subordinate side has been closed by everyone who held it.
    if (errno == EIO) return 0;
    return std::unexpected(errno_code(errno));
  }
}

std::expected<void, std::error_code> PtyProcess::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (hung_up()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    ssize_t written = ::write(master_, bytes.data(), bytes.size());
    if (written > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return std::unexpected(errno_code(errno));
    pollfd fds[2] = {{master_, POLLOUT, 0}, {hang_up_event_, POLLIN, 0}};
    if (poll_retrying(fds, 2, -1) < 0) return std::unexpected(errno_code(errno));
  }
  return {};
}

std::expected<ShellExitStatus, std::error_code> PtyProcess::wait() {
  if (pid_fd_ >= 0) {
    bool killed = false;
    for (;;) {
      int timeout = -1;
      nfds_t count = 2;
      if (hung_up()) {
        count = 1;
        timeout = killed ? -1 : kHangUpGraceMilliseconds;
      }
      pollfd fds[2] = {{pid_fd_, POLLIN, 0}, {hang_up_event_, POLLIN, 0}};
      int ready = poll_retrying(fds, count, timeout);
      if (ready < 0) return std::unexpected(errno_code(errno));
      if (fds[0].revents != 0) break;
      if (ready == 0 && !killed) {
        signal_group(SIGKILL);
        killed = true;
      }
    }
  } else {
    // Without a descriptor for the child: wait until it has ended, leaving it
    // unreaped so that its id stays ours until the flag below is set.
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno != EINTR) return std::unexpected(errno_code(errno));
    }
  }
  std::lock_guard lock(child_mutex_);
  if (reaped_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  int error = wait_for_child(pid_, status);
  reaped_ = true;
  if (error != 0) return std::unexpected(errno_code(error));
  ShellExitStatus result;
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string describe_exit_status(const ShellExitStatus& status) {
  std::string code = status.code ? fmt::format("code {}", *status.code) : std::string("no code");
  std::string signal = status.signal ? fmt::format("signal {}", *status.signal) : std::string("no signal");
  return fmt::format("{}, {}", code, signal);
}

}  // namespace quorvel
