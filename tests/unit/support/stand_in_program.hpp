#pragma once
// A stand-in for an outside program (ffmpeg, ffprobe) found first on PATH:
// a shell script that records the argument vector of every run and answers
// with what the test asks for.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "unit/support/temp_dir.hpp"

namespace quorvel::testing {

// Sets PATH for the lifetime of the object and restores it afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

class StandInProgram {
 public:
  // `script` is the shell code run after the arguments are recorded; it may
  // use $STANDIN_DIR, the stand-in's own folder.
  StandInProgram(const std::string& name, const std::string& script)
      : path_(dir_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")) {
    std::string body = "#!/bin/sh\nSTANDIN_DIR='" + dir_.path().string() +
                       "'\n"
                       "n=$(ls \"$STANDIN_DIR\" | grep -c '^call\\.')\n"
                       "printf '%s\\0' \"$@\" > \"$STANDIN_DIR/call.$n\"\n" +
                       script + "\n";
    std::string file = dir_.write(name, body);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }

  // The value of PATH that finds the stand-in first.
  const std::string& path() const { return path_; }

  // The argument vector of every run so far, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (int n = 0;; ++n) {
      std::string file = dir_.file("call." + std::to_string(n));
      if (!std::filesystem::exists(file)) return out;
      std::string bytes = read_whole(file);
      std::vector<std::string> arguments;
      std::size_t at = 0;
      while (at < bytes.size()) {
        std::size_t end = bytes.find('\0', at);
        arguments.push_back(bytes.substr(at, end - at));
        at = end + 1;
      }
      out.push_back(std::move(arguments));
    }
  }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace quorvel::testing
