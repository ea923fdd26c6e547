#pragma once
// A program started on a pseudo-terminal of its own, as a remote terminal
// uses it: the child runs in a session of its own with the terminal's
// subordinate side as its controlling terminal, and this process keeps the
// controlling side to read the child's output and write its input.
//
// Reading, writing and waiting block; callers run them on the blocking pool.
// `hang_up` never blocks and ends every one of them promptly, so no thread
// waits on a session that is gone.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel {

struct TerminalSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

// How the child ended: its exit code, or the signal that ended it.
struct ShellExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  friend bool operator==(const ShellExitStatus&, const ShellExitStatus&) = default;
};

class PtyProcess {
 public:
  // Opens a terminal pair of `size` and starts `program` (looked up in PATH
  // when it holds no "/") with `arguments` on its subordinate side. The
  // child gets this process's environment with SHELL set to the account's
  // login shell (when that is an executable file, else "/bin/sh") and the
  // home folder as its working directory. A program that cannot be found or
  // executed fails here, with a text naming what failed and why.
  static std::expected<std::shared_ptr<PtyProcess>, std::string> spawn(const std::string& program,
                                                                      const std::vector<std::string>& arguments,
                                                                      TerminalSize size);

  // Hangs up a child that nobody waited for, kills and reaps it, and closes
  // the terminal.
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Blocks until output is there and reads at most `buffer.size()` bytes of
  // it. 0 is the end: the terminal's other side is closed (the child and
  // everything it started are gone) or the session was hung up.
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer);

  // Writes all of `bytes`, blocking while the terminal takes no more; fails
  // with operation_canceled once hung up.
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes);

  // Blocks until the child has ended and reaps it; once only. After a hang-up
  // a child that is still there a few seconds later is killed.
  std::expected<ShellExitStatus, std::error_code> wait();

  // Sends SIGHUP to the child's process group and ends every blocked and
  // later read, write and wait (the wait once the child is gone). Never
  // blocks; a second call does nothing.
  void hang_up();
  bool hung_up() const { return hung_up_.load(); }

 private:
  PtyProcess() = default;
  void signal_group(int signal_number);

  int master_ = -1;
  // Readable once hung up; polled beside the terminal and the child.
  int hang_up_event_ = -1;
  // Readable once the child has ended; -1 when the kernel offers none.
  int pid_fd_ = -1;
  pid_t pid_ = -1;
  std::atomic<bool> hung_up_{false};
  // Guards `reaped_`: a signal is sent only while the child is unreaped, so
  // it can never reach a process that has taken over the id.
  std::mutex child_mutex_;
  bool reaped_ = false;
};

// "code 0, no signal", "no code, signal 1".
std::string describe_exit_status(const ShellExitStatus& status);

}  // namespace quorvel
