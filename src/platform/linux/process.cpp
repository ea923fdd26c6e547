#include "platform/linux/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/linux/os_handles.hpp"

extern char** environ;

namespace quorvel {

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    ok_ = ::posix_spawnattr_init(&attributes_) == 0 && ok_;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

int wait_for(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::expected<ProcessOutput, std::error_code> run_process(const std::string& program,
                                                          const std::vector<std::string>& arguments) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);

  SpawnSetup setup;
  if (!setup.ok()) return std::unexpected(errno_code(ENOMEM));
  int rc = 0;
  rc = rc ? rc : ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  rc = rc ? rc : ::posix_spawn_file_actions_adddup2(setup.actions(), out_write.get(), 1);
  rc = rc ? rc : ::posix_spawn_file_actions_adddup2(setup.actions(), err_write.get(), 2);
  // Descriptors some library opened without close-on-exec must not leak
  // into the child.
  rc = rc ? rc : ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  // The server ignores SIGPIPE and its workers may block signals; the child
  // starts with the ordinary defaults instead.
  sigset_t defaults;
  sigset_t empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  rc = rc ? rc : ::posix_spawnattr_setsigdefault(setup.attributes(), &defaults);
  rc = rc ? rc : ::posix_spawnattr_setsigmask(setup.attributes(), &empty);
  rc = rc ? rc : ::posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return std::unexpected(errno_code(rc));

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  if (rc != 0) return std::unexpected(errno_code(rc));
  // Only the child may hold the write ends, so that its exit ends our reads.
  out_write.reset();
  err_write.reset();

  ProcessOutput output;
  int read_error = 0;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::vector<std::uint8_t>* sinks[2] = {&output.standard_output, &output.standard_error};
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
        sinks[i]->insert(sinks[i]->end(), chunk, chunk + n);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (n < 0) read_error = errno;
        fds[i].fd = -1;
      }
    }
    if (read_error != 0) break;
  }
  // Closing our ends before waiting lets a child still writing end on a
  // broken pipe instead of blocking forever.
  out_read.reset();
  err_read.reset();

  int status = 0;
  if (int wait_error = wait_for(pid, status); wait_error != 0) return std::unexpected(errno_code(wait_error));
  if (read_error != 0) return std::unexpected(errno_code(read_error));
  if (WIFEXITED(status)) {
    output.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.signal = WTERMSIG(status);
  }
  return output;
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
