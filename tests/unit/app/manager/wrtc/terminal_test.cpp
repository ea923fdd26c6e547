#include "app/manager/wrtc/terminal.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/runtime.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Sets SHELL (or unsets it, for none) for one test and puts it back after.
class ShellVariable {
 public:
  explicit ShellVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("SHELL")) saved_ = old;
    if (value) {
      ::setenv("SHELL", value->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }
  ~ShellVariable() {
    if (saved_) {
      ::setenv("SHELL", saved_->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }

 private:
  std::optional<std::string> saved_;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class TerminalTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kPeer = 7;

  void SetUp() override {
    // The sender keeps what it records alive: a shell's last output may still
    // be on its way while the fixture goes.
    app_.set_peer_message_sender([recorded = recorded_](std::uint64_t peer_id, const PeerMessage& message) {
      auto* notification = std::get_if<PeerMessage::Notification>(&message.value);
      auto* output = notification ? std::get_if<PeerNotification::TerminalOutput>(&notification->notification.value)
                                  : nullptr;
      std::lock_guard lock(recorded->mutex);
      if (output == nullptr || output->session_id != 0) {
        recorded->unexpected_messages += 1;
      } else {
        recorded->chunks.push_back({peer_id, std::string(output->bytes.begin(), output->bytes.end())});
      }
      return false;
    });
    app_.set_account_device_ids({1, 2, 3, 4, 5, kPeer});
  }

  void TearDown() override {
    // Dropping the records hangs every shell up; nothing may outlive that.
    for (const auto& [peer_id, record] : registry_.connections()) registry_.remove_connection(peer_id);
    EXPECT_TRUE(eventually([] { return live_terminal_session_count() == 0; }));
    std::lock_guard lock(recorded_->mutex);
    EXPECT_EQ(recorded_->unexpected_messages, 0);
  }

  std::shared_ptr<WrtcConnection> add_record(std::uint64_t peer_id) {
    PlatformWrtcConnection platform;
    platform.peer_binding = std::make_shared<PeerBinding>(peer_id);
    auto record = std::make_shared<WrtcConnection>(std::move(platform), WrtcConnectionState::Connected);
    registry_.register_connection(peer_id, record);
    return record;
  }

  PeerResponse connect(std::uint64_t peer_id, bool relayed = false, std::uint16_t cols = 80, std::uint16_t rows = 24) {
    return runtime_.block_on(
        serve_terminal_connect(app_, registry_, peer_id, PeerRequest::TerminalConnect{cols, rows}, relayed));
  }

  std::optional<std::string> input(std::uint64_t peer_id, std::string text, std::uint64_t session_id = 0,
                                   bool relayed = false) {
    PeerResponse answer = runtime_.block_on(serve_terminal_input(
        app_, registry_, peer_id, PeerRequest::TerminalInput{session_id, std::move(text)}, relayed));
    auto* result = std::get_if<PeerResponse::TerminalInput>(&answer.value);
    EXPECT_NE(result, nullptr);
    return result ? result->error : std::optional<std::string>("no TerminalInput answer");
  }

  std::string output(std::uint64_t peer_id) {
    std::lock_guard lock(recorded_->mutex);
    std::string all;
    for (const auto& [peer, text] : recorded_->chunks) {
      if (peer == peer_id) all += text;
    }
    return all;
  }

  bool output_shows(std::uint64_t peer_id, const std::string& needle) {
    return eventually([&] { return output(peer_id).find(needle) != std::string::npos; });
  }

  std::vector<std::string> chunks(std::uint64_t peer_id) {
    std::lock_guard lock(recorded_->mutex);
    std::vector<std::string> result;
    for (const auto& [peer, text] : recorded_->chunks) {
      if (peer == peer_id) result.push_back(text);
    }
    return result;
  }

  pid_t shell_pid(const WrtcConnection& record) {
    return record.read([](const WrtcConnection::Guarded& guarded) {
      auto found = guarded.shell_sessions.find(0);
      return found == guarded.shell_sessions.end() || !found->second.master ? -1 : found->second.master->pid();
    });
  }

  App app_{SqlCatalogue{}, "", std::nullopt};
  WrtcManager registry_;
  struct Recorded {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::string>> chunks;
    int unexpected_messages = 0;
  };
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  // Last, so that it goes first: a hung-up shell gives its place back at
  // once, while its output task may still be handing its last chunk to the
  // App. The runtime's end destroys such tasks, and waits for blocking jobs,
  // while the App and the registry they use are still there.
  Runtime runtime_{4};
};

std::string failure_text(const PeerResponse& answer) {
  auto* failed = std::get_if<PeerResponse::TerminalConnectionFailed>(&answer.value);
  return failed ? failed->error : "(connected)";
}

bool connected(const PeerResponse& answer) {
  return answer == PeerResponse{PeerResponse::TerminalConnected{0}};
}

TEST_F(TerminalTest, OpensAnInteractiveShellOfTheRequestedSizeAndResizeChangesNothing) {
  ShellVariable shell("/bin/sh");
  add_record(kPeer);
  ASSERT_TRUE(connected(connect(kPeer, false, 80, 24)));
  EXPECT_EQ(live_terminal_session_count(), 1u);

  EXPECT_EQ(input(kPeer, "stty size\n"), std::nullopt);
  EXPECT_TRUE(output_shows(kPeer, "24 80")) << output(kPeer);
  EXPECT_EQ(input(kPeer, "tr '\\0' ' ' < /proc/$$/cmdline; echo\n"), std::nullopt);
  EXPECT_TRUE(output_shows(kPeer, "/bin/sh -i \r\n")) << output(kPeer);

  EXPECT_EQ(serve_terminal_resize(PeerRequest::TerminalResize{0, 120, 40}),
            PeerResponse{PeerResponse::TerminalInput{std::nullopt}});
  EXPECT_EQ(input(kPeer, "stty size; echo DONE$((1+1))\n"), std::nullopt);
  ASSERT_TRUE(output_shows(kPeer, "DONE2")) << output(kPeer);
  EXPECT_EQ(output(kPeer).find("40 120"), std::string::npos);
}

TEST_F(TerminalTest, TheProgramIsShellWhenItIsUsableAndBinShOtherwise) {
  struct Case {
    std::optional<std::string> shell;
    std::string command_line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/bin/sh -i "},
      {std::string("\xff\xfe"), "/bin/sh -i "},
      // Looked up in PATH.
      {std::string("sh"), "sh -i "},
  };
  add_record(kPeer);
  for (const Case& c : cases) {
    {
      std::lock_guard lock(recorded_->mutex);
      recorded_->chunks.clear();
    }
    ShellVariable shell(c.shell);
    ASSERT_TRUE(connected(connect(kPeer)));
    EXPECT_EQ(input(kPeer, "echo \"[$(tr '\\0' ' ' < /proc/$$/cmdline)]\"\n"), std::nullopt);
    EXPECT_TRUE(output_shows(kPeer, "[" + c.command_line + "]")) << output(kPeer);
  }
}

TEST_F(TerminalTest, AShellThatCannotStartIsAFailedConnection) {
  ShellVariable shell("/nonexistent/quorvel-shell");
  auto record = add_record(kPeer);
  std::string text = failure_text(connect(kPeer));
  EXPECT_EQ(text.rfind("Failed to connect to terminal: ", 0), 0u) << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
  EXPECT_EQ(live_terminal_session_count(), 0u);
  EXPECT_TRUE(record->read([](const WrtcConnection::Guarded& guarded) { return guarded.shell_sessions.empty(); }));
}

TEST_F(TerminalTest, InputWithoutASessionOrConnectionIsRefused) {
  ShellVariable shell("/bin/sh");
  EXPECT_EQ(input(kPeer, "ls\n"), "No wrtc connection found, this is likely an internal error.");
  add_record(kPeer);
  EXPECT_EQ(input(kPeer, "ls\n"), "No existing ShellSession with the id provided found");
  ASSERT_TRUE(connected(connect(kPeer)));
  EXPECT_EQ(input(kPeer, "ls\n", 1), "No existing ShellSession with the id provided found");
  // Keystrokes through the relay would pass the server in clear.
  EXPECT_EQ(input(kPeer, "echo RELAYED$((1+1))\n", 0, true), "Terminal input is taken only over a direct connection");
  EXPECT_EQ(input(kPeer, "echo DIRECT$((1+1))\n"), std::nullopt);
  ASSERT_TRUE(output_shows(kPeer, "DIRECT2"));
  EXPECT_EQ(output(kPeer).find("RELAYED"), std::string::npos);
}

TEST_F(TerminalTest, AnExitedShellSendsOneExitChunkAndThenNothing) {
  ShellVariable shell("/bin/sh");
  auto record = add_record(kPeer);
  ASSERT_TRUE(connected(connect(kPeer)));
  EXPECT_EQ(input(kPeer, "exit 0\n"), std::nullopt);
  ASSERT_TRUE(eventually([] { return live_terminal_session_count() == 0; }));
  std::size_t count = chunks(kPeer).size();
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> all = chunks(kPeer);
  EXPECT_EQ(all.size(), count);
  std::vector<std::string> exits;
  for (const auto& chunk : all) {
    if (chunk.rfind("shell exited: ", 0) == 0) exits.push_back(chunk);
    EXPECT_LE(chunk.size(), 4096u);
  }
  EXPECT_EQ(exits, (std::vector<std::string>{"shell exited: code 0, no signal"}));
  // The session stays; its input goes to a terminal nobody reads.
  EXPECT_EQ(input(kPeer, "ls\n"), std::nullopt);
}

TEST_F(TerminalTest, ASecondConnectReplacesTheShell) {
  ShellVariable shell("/bin/sh");
  auto record = add_record(kPeer);
  ASSERT_TRUE(connected(connect(kPeer)));
  pid_t first = shell_pid(*record);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(connected(connect(kPeer)));
  pid_t second = shell_pid(*record);
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  EXPECT_TRUE(eventually([&] { return process_gone(first); }));
  EXPECT_EQ(input(kPeer, "echo \"pid=$$\"\n"), std::nullopt);
  EXPECT_TRUE(output_shows(kPeer, "pid=" + std::to_string(second))) << output(kPeer);
  EXPECT_EQ(output(kPeer).find("shell exited"), std::string::npos) << "the old shell's end reached the device";
  EXPECT_TRUE(eventually([] { return live_terminal_session_count() == 1; }));
}

TEST_F(TerminalTest, ClosingTheConnectionEndsTheShell) {
  ShellVariable shell("/bin/sh");
  auto record = add_record(kPeer);
  const std::size_t descriptors = open_descriptor_count();
  ASSERT_TRUE(connected(connect(kPeer)));
  pid_t pid = shell_pid(*record);
  ASSERT_GT(pid, 0);
  EXPECT_GT(open_descriptor_count(), descriptors);
  registry_.remove_connection(kPeer);
  record.reset();
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  EXPECT_TRUE(eventually([] { return live_terminal_session_count() == 0; }));
  // The terminal and everything opened to watch it are closed again.
  EXPECT_TRUE(eventually([&] { return open_descriptor_count() == descriptors; }))
      << open_descriptor_count() << " descriptors open, " << descriptors << " before";
}

TEST_F(TerminalTest, TheGateRefusesAndStartsNothing) {
  ShellVariable shell("/bin/sh");
  add_record(kPeer);
  add_record(99);  // connected, but not one of the account's devices
  struct Case {
    std::uint64_t peer;
    bool relayed;
    std::string text;
  };
  const std::vector<Case> cases = {
      {99, false, "Failed to connect to terminal: the device is not one of this account's devices"},
      {kPeer, true, "Failed to connect to terminal: a terminal is opened only over a direct connection"},
      // Listed, but without a connection record.
      {1, false, "Failed to connect to terminal: there is no connection to the device"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(connect(c.peer, c.relayed)), c.text);
  }
  EXPECT_EQ(live_terminal_session_count(), 0u);
  EXPECT_EQ(output(99), "");
}

TEST_F(TerminalTest, AFifthLiveSessionIsRefused) {
  ShellVariable shell("/bin/sh");
  for (std::uint64_t peer = 1; peer <= 5; ++peer) add_record(peer);
  for (std::uint64_t peer = 1; peer <= 4; ++peer) ASSERT_TRUE(connected(connect(peer)));
  EXPECT_EQ(failure_text(connect(5)), "Failed to connect to terminal: 4 terminal sessions are open already");
  EXPECT_EQ(live_terminal_session_count(), 4u);
  // Once one shell has ended there is room again.
  EXPECT_EQ(input(1, "exit\n"), std::nullopt);
  ASSERT_TRUE(eventually([] { return live_terminal_session_count() == 3; }));
  EXPECT_TRUE(connected(connect(5)));
}

}  // namespace
}  // namespace quorvel
