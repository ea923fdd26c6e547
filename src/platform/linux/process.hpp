#pragma once
// Running outside programs (ffprobe, ffmpeg, lsblk) as child processes: an
// argument vector and never a shell, so no file name can be read as a
// command. The call blocks until the child has ended; the application runs it
// where blocking is allowed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel {

struct ProcessOutput {
  // The exit status when the child ended normally; absent when a signal
  // ended it (then `signal` holds the signal number).
  std::optional<int> exit_status;
  std::optional<int> signal;
  std::vector<std::uint8_t> standard_output;
  std::vector<std::uint8_t> standard_error;

  bool succeeded() const { return exit_status && *exit_status == 0; }
};

// Starts `program` (looked up through PATH when it holds no "/") with
// `arguments` as argv[1..], standard input empty (/dev/null), standard output
// and standard error each captured whole. Both pipes are drained together, so
// a child that writes much to one of them while we wait on the other cannot
// block. Fails when the program cannot be started or waited for.
std::expected<ProcessOutput, std::error_code> run_process(const std::string& program,
                                                          const std::vector<std::string>& arguments);

// `path` as a file argument of ffmpeg's tools (ffprobe, ffmpeg): unchanged,
// except that a relative path that they would take for an option or a
// protocol gets "./" in front.
std::string ffprobe_input_path(const std::string& path);

}  // namespace quorvel
