#pragma once
// Running outside programs (ffprobe, ffmpeg, lsblk) as child processes: an
// argument vector and never a shell, so no file name can be read as a
// command. The call blocks until the child has ended; the application runs it
// where blocking is allowed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvel {

// How much of a child's output is taken. Beyond the standard output's bound
// the child is killed at once and the run says so; the standard error beyond
// its bound is read and dropped.
struct ProcessLimits {
  std::size_t max_standard_output = SIZE_MAX;
  std::size_t max_standard_error = SIZE_MAX;
};

struct ProcessOutput {
  // The exit status when the child ended normally; absent when a signal
  // ended it (then `signal` holds the signal number).
  std::optional<int> exit_status;
  std::optional<int> signal;
  std::vector<std::uint8_t> standard_output;
  std::vector<std::uint8_t> standard_error;
  // The standard output passed its bound: the child was killed, and what it
  // wrote is cut there.
  bool output_limit_reached = false;

  bool succeeded() const { return exit_status && *exit_status == 0 && !output_limit_reached; }
};

// Starts `program` (looked up through PATH when it holds no "/") with
// `arguments` as argv[1..], standard input empty (/dev/null), standard output
// and standard error each captured up to `limits`. Both pipes are drained
// together, so a child that writes much to one of them while we wait on the
// other cannot block. The child runs in a process group of its own and is
// killed when the thread that started it ends, so that no child outlives
// this process, however it ends. Fails when the program cannot be started or
// waited for.
std::expected<ProcessOutput, std::error_code> run_process(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          ProcessLimits limits = {});

// Whether `path` names a regular file that this process may execute.
bool is_executable_file(const char* path);

// The program's file: as given when it holds a "/", else the first
// executable file of that name in the folders of `search_path` (an empty
// entry meaning the current folder); none when there is none. No search path
// means the environment's PATH, or "/bin:/usr/bin" without one.
std::optional<std::string> find_program(const std::string& program,
                                        std::optional<std::string_view> search_path = std::nullopt);

// `path` as a file argument of ffmpeg's tools (ffprobe, ffmpeg): unchanged,
// except that a relative path that they would take for an option or a
// protocol gets "./" in front.
std::string ffprobe_input_path(const std::string& path);

}  // namespace quorvel
