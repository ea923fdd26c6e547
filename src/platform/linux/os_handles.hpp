#pragma once
// Owned handles of the operating system, closed when their owner goes, so
// that every early return of a system-call sequence closes what it opened.

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace quorvel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

inline std::error_code errno_code(int value) { return {value, std::generic_category()}; }

// The soft descriptor limit this process was started with, while it runs
// with a raised one; 0 when it was never raised.
inline std::atomic<rlim_t> inherited_descriptor_limit{0};

// Raises the soft descriptor limit to the hard one, keeping the one given so
// that children get it back.
inline void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t given = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) inherited_descriptor_limit.store(given);
}

// In a forked child before exec (async-signal-safe): a shell or ffmpeg gets
// the usual limit back, since some programs walk every descriptor up to it
// or still use select().
inline void restore_inherited_descriptor_limit() {
  const rlim_t given = inherited_descriptor_limit.load();
  if (given == 0) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = given;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// A forked child reports why it could not start on a pipe that closes itself
// when exec succeeds. The child's side, after the fork (async-signal-safe):
// writes errno and exits.
[[noreturn]] inline void report_errno_and_exit(int report_fd) {
  int error = errno;
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// In a forked child before exec (async-signal-safe): closes every descriptor
// from 3 on but the report pipe, so that none that some library opened
// without close-on-exec leaks into the program; the report pipe closes
// itself when exec succeeds.
inline void close_inherited_descriptors(int report_fd) {
  if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd - 1), 0);
  ::close_range(static_cast<unsigned>(report_fd + 1), ~0U, 0);
}

// The parent's side: 0 once the child's exec succeeded; more when the child
// reported its errno into `child_error`; less when reading failed (errno).
inline ssize_t read_start_report(int report_fd, int& child_error) {
  ssize_t got = 0;
  do {
    got = ::read(report_fd, &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Waits for the child to end, through interruptions; 0, or the errno of the
// failed wait.
inline int wait_for_child(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace quorvel
