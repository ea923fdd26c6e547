#pragma once
// Owned handles of the operating system, closed when their owner goes, so
// that every early return of a system-call sequence closes what it opened.

#include <dirent.h>
#include <unistd.h>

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

}  // namespace quorvel
