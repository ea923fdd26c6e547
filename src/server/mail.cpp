#include "server/mail.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "server/limits.hpp"
#include "server/log.hpp"

extern char** environ;

namespace quorvel::server {

std::vector<std::string> split_command(std::string_view command) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= command.size()) {
    const std::size_t end = std::min(command.find(' ', start), command.size());
    if (end > start) words.emplace_back(command.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool reads_recipients_from_headers(const std::vector<std::string>& command) {
  for (std::size_t i = 1; i < command.size(); ++i) {
    const std::string& word = command[i];
    if (word == "--") break;
    if (word == "-t" || word.starts_with("--read-recipients")) return true;
  }
  return false;
}

std::string code_mail_text(const CodeMail& mail) {
  return fmt::format(
      "To: {}\nSubject: Your Quorvel sign-in code\n\nYour Quorvel sign-in code is {:0{}}.\n"
      "Type it where Quorvel asks for it; it works for ten minutes.\n",
      to_string(mail.to), mail.code, kCodeDigits);
}

std::expected<void, std::string> deliver_code(const std::vector<std::string>& command, const CodeMail& mail,
                                              const std::atomic<bool>* stopping) {
  if (command.empty()) {
    // Without a mailer, standard error is the delivery.
    log_event("sign-in code for {}: {:0{}}", to_string(mail.to), mail.code, kCodeDigits);
    return {};
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The server's sockets and database must not reach the mailer.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The recipient is an argument of its own, never read from the mail text.
  const std::string recipient = to_string(mail.to);
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(const_cast<char*>(recipient.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  if (spawned != 0) {
    ::close(pipe_fds[1]);
    return std::unexpected(fmt::format("cannot start {}: {}", command[0], std::strerror(spawned)));
  }

  const std::string text = code_mail_text(mail);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(pipe_fds[1], text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the command stopped reading; its exit status tells
    written += static_cast<std::size_t>(n);
  }
  ::close(pipe_fds[1]);

  const auto deadline = std::chrono::steady_clock::now() + kMailCommandTimeLimit;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return std::unexpected(std::string("waitpid: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::unexpected(fmt::format("{} did not finish within {} s", command[0], kMailCommandTimeLimit.count()));
    }
    if (stopping != nullptr && stopping->load()) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::unexpected(fmt::format("{} was stopped: the server stops", command[0]));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(WIFEXITED(status) ? fmt::format("{} exited with status {}", command[0], WEXITSTATUS(status))
                                             : fmt::format("{} was ended by signal {}", command[0], WTERMSIG(status)));
  }
  if (written < text.size()) return std::unexpected(fmt::format("{} did not read the whole mail", command[0]));
  return {};
}

}  // namespace quorvel::server
