#pragma once
// The picture size and running time of a video file, from its MP4 boxes or
// from the outside program ffprobe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct VideoProbe {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double duration = 0;  // seconds

  friend bool operator==(const VideoProbe&, const VideoProbe&) = default;
};

// The failure of a probe carries nothing further; callers decide what follows.
struct ProbeFailed {
  friend bool operator==(const ProbeFailed&, const ProbeFailed&) = default;
};

using ProbeResult = std::expected<VideoProbe, ProbeFailed>;

// The first video track's size (from its avc1 sample entry, else its track
// header) and its media duration.
ProbeResult probe_mp4_dimensions(const std::string& path);

// The media duration in seconds: microseconds first, in integer arithmetic
// wide enough for every 64-bit duration, then their split into seconds and
// the fraction.
double mp4_duration_seconds(std::uint64_t duration, std::uint32_t time_scale);

struct FfprobeOutputStream {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> duration;

  friend bool operator==(const FfprobeOutputStream&, const FfprobeOutputStream&) = default;
};

struct FfProbeOutput {
  std::vector<FfprobeOutputStream> streams;
};

// Reads ffprobe's JSON strictly: one object holding "streams", an array of
// objects whose "width" and "height" are whole numbers of 32 bits or null and
// whose "duration" is text or null. Any key given twice in one object, or a
// value of the wrong kind, fails the whole reading; other keys are passed over.
std::optional<FfProbeOutput> read_ffprobe_output(std::string_view json);

// The first width, the first height and the first duration that reads as a
// decimal number, each from whichever stream has it.
ProbeResult video_probe_from_ffprobe_output(const FfProbeOutput& output);

// Runs ffprobe on `path` (which must be UTF-8) and reads its standard output.
ProbeResult probe_with_ffprobe(const std::string& path);

// The arguments given to ffprobe for `path`, in order.
std::vector<std::string> ffprobe_arguments(const std::string& path);

}  // namespace quorvel
