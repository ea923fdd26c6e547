// What the benchmarks that run the program as a child need: start it with a
// data folder of its own, wait for it, see whether it listens for Ctrl+C, and
// the bare-walk floor that its scan is set against.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quorvel::bench {

// Starts `arguments` with HOME and XDG_DATA_HOME at `home`; a benchmark that
// cannot make a process ends.
inline pid_t spawn(const std::vector<std::string>& arguments, const std::filesystem::path& home) {
  pid_t child = ::fork();
  if (child < 0) {
    fmt::print(stderr, "cannot fork\n");
    std::exit(1);
  }
  if (child != 0) return child;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// The exit status, or 128 + the signal that ended it.
inline int wait_for(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline bool catches_sigint(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
  }
  return false;
}

// ---- the floor ---------------------------------------------------------------

inline constexpr std::size_t kFloorReadBytes = 64 * 1024;

struct FloorRun {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

inline bool media_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == "mkv" || extension == "mp4" || extension == "mp3" || extension == "flac";
}

// What no scan can do without: list every folder, examine every entry, and
// read the head of every media file. Depth first, in listing order, like the
// scan's walk.
inline void bare_walk(const std::string& folder, std::vector<char>& buffer, FloorRun& run) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.starts_with('.')) continue;
    std::string path = folder + "/" + std::string(name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      bare_walk(path, buffer, run);
    } else if (S_ISREG(st.st_mode) && media_name(name)) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      ::close(fd);
      if (n > 0) run.bytes += static_cast<std::uint64_t>(n);
      ++run.files;
    }
  }
  ::closedir(dir);
}

inline FloorRun bare_walk(const std::string& folder) {
  std::vector<char> buffer(kFloorReadBytes);
  FloorRun run;
  bare_walk(folder, buffer, run);
  return run;
}

}  // namespace quorvel::bench
