#include "platform/linux/shell.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Hangs the process up when a test waits too long, so that a blocked read
// fails the test instead of stalling the run.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<PtyProcess> process, std::chrono::seconds limit)
      : thread_([this, process, limit] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, limit, [this] { return done_; })) process->hang_up();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

std::shared_ptr<PtyProcess> spawn_or_fail(const std::string& program, const std::vector<std::string>& arguments,
                                          TerminalSize size = {24, 80, 0, 0}) {
  auto spawned = PtyProcess::spawn(program, arguments, size);
  if (!spawned) ADD_FAILURE() << spawned.error();
  return spawned ? *spawned : nullptr;
}

// Reads until `needle` has appeared (true) or the output ended (false).
bool read_until(PtyProcess& process, std::string& seen, const std::string& needle) {
  std::uint8_t buffer[4096];
  while (seen.find(needle) == std::string::npos) {
    auto got = process.read(buffer);
    if (!got || *got == 0) return false;
    seen.append(reinterpret_cast<const char*>(buffer), *got);
  }
  return true;
}

std::string read_to_end(PtyProcess& process) {
  std::string seen;
  read_until(process, seen, std::string(1, '\0') + "never");
  return seen;
}

void type(PtyProcess& process, const std::string& text) {
  auto written = process.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(written) << written.error().message();
}

TEST(PtyProcess, RunsAnInteractiveShellOnATerminalOfTheRequestedSize) {
  auto shell = spawn_or_fail("/bin/sh", {"-i"}, TerminalSize{24, 80, 0, 0});
  ASSERT_TRUE(shell);
  Watchdog watchdog(shell, 20s);
  std::string seen;
  type(*shell, "stty size\n");
  EXPECT_TRUE(read_until(*shell, seen, "24 80")) << seen;
  type(*shell, "exit 3\n");
  read_to_end(*shell);
  auto status = shell->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, (ShellExitStatus{3, std::nullopt}));
  EXPECT_EQ(describe_exit_status(*status), "code 3, no signal");
}

TEST(PtyProcess, GivesTheChildTheLoginShellAndTheHomeFolderAndNoInheritedDescriptors) {
  std::filesystem::path home = std::filesystem::temp_directory_path() / ("quorvel-shell-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  // A descriptor this process opened without close-on-exec.
  int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  ASSERT_GE(leaked, 100);

  auto child = spawn_or_fail("sh", {"-c", "echo \"[$SHELL|$(pwd)]\"; for f in /proc/$$/fd/*; do echo \"fd:${f##*/}\"; done"});
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
  ::close(leaked);
  ASSERT_TRUE(child);
  Watchdog watchdog(child, 20s);
  std::string output = read_to_end(*child);
  (void)child->wait();

  passwd* entry = ::getpwuid(::getuid());
  std::string login_shell = "/bin/sh";
  struct stat info {};
  if (entry && entry->pw_shell && ::stat(entry->pw_shell, &info) == 0 && S_ISREG(info.st_mode) &&
      ::access(entry->pw_shell, X_OK) == 0) {
    login_shell = entry->pw_shell;
  }
  EXPECT_NE(output.find("[" + login_shell + "|" + home.string() + "]"), std::string::npos) << output;
  EXPECT_NE(output.find("fd:2"), std::string::npos) << output;
  EXPECT_EQ(output.find("fd:" + std::to_string(leaked)), std::string::npos) << output;
  std::filesystem::remove_all(home);
}

TEST(PtyProcess, AProgramThatCannotStartFailsTheSpawn) {
  auto missing = PtyProcess::spawn("/nonexistent/quorvel-shell", {"-i"}, TerminalSize{24, 80, 0, 0});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("cannot start /nonexistent/quorvel-shell: No such file or directory", 0), 0u)
      << missing.error();
  auto not_in_path = PtyProcess::spawn("quorvel-no-such-program", {}, TerminalSize{24, 80, 0, 0});
  ASSERT_FALSE(not_in_path);
  EXPECT_EQ(not_in_path.error(), "quorvel-no-such-program not found in PATH");
}

TEST(PtyProcess, HangingUpEndsReadsWritesAndTheShell) {
  auto shell = spawn_or_fail("/bin/sh", {"-i"});
  ASSERT_TRUE(shell);
  pid_t pid = shell->pid();
  std::thread reader([&] { read_to_end(*shell); });
  std::this_thread::sleep_for(100ms);
  shell->hang_up();
  reader.join();
  auto status = shell->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->signal, SIGHUP);
  EXPECT_FALSE(shell->write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1)));
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(PtyProcess, AChildThatIgnoresTheHangUpIsKilled) {
  auto child = spawn_or_fail("/bin/sh", {"-c", "trap '' HUP; echo ready; exec sleep 600"});
  ASSERT_TRUE(child);
  Watchdog watchdog(child, 20s);
  std::string seen;
  ASSERT_TRUE(read_until(*child, seen, "ready"));
  child->hang_up();
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(PtyProcess, DroppingAnUnwaitedChildLeavesNoProcess) {
  pid_t pid = 0;
  {
    auto shell = spawn_or_fail("/bin/sh", {"-i"});
    ASSERT_TRUE(shell);
    pid = shell->pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace quorvel
