#include "storage/media_segment.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "encoding/text_forms.hpp"
#include "platform/linux/process.hpp"
#include "storage/block.hpp"

namespace quorvel {

namespace {

// ffmpeg's run: its standard output on success, else the failure text that
// `describe` makes of both streams, decoded as UTF-8.
template <class Describe>
SegmentOutput run_ffmpeg(const std::vector<std::string>& arguments, const ProcessLimits& limits, Describe describe) {
  auto run = run_process("ffmpeg", arguments, limits);
  if (!run) return std::unexpected(fmt::format("Failed to execute ffmpeg: {} (os error {})", run.error().message(),
                                               run.error().value()));
  if (run->output_limit_reached) {
    return std::unexpected(fmt::format("ffmpeg's output passed {} bytes and it was stopped",
                                       limits.max_standard_output));
  }
  if (!run->succeeded()) {
    return std::unexpected(describe(utf8_lossy(as_text(run->standard_output)), utf8_lossy(as_text(run->standard_error))));
  }
  return std::move(run->standard_output);
}

}  // namespace

BlockFilePath catalogue_block_file_path(sqlite3* catalogue) {
  return [catalogue](std::uint32_t block_id) -> std::expected<std::string, std::string> {
    auto block = get_block(catalogue, block_id);
    if (!block) return std::unexpected(fmt::format("block {} does not exist", block_id));
    if (block->is_remote_reference() && !block->is_local_reference()) {
      return std::unexpected(fmt::format("block {} refers to content held by another device", block_id));
    }
    if (!block->is_local_reference()) {
      return std::unexpected(fmt::format("block {} is not a reference to a local file", block_id));
    }
    auto path = content_ref_path(*block);
    if (!path) return std::unexpected(fmt::format("block {} holds no readable file path", block_id));
    return std::move(*path);
  };
}

// ---- audio ---------------------------------------------------------------

std::optional<AudioTimeOffset> audio_time_offset_from_seconds(double seconds) {
  // 2^64: the first value whose whole seconds no longer fit.
  constexpr double kLimit = 18446744073709551616.0;
  if (!(seconds >= 0.0) || !(seconds < kLimit)) return std::nullopt;
  auto whole = static_cast<std::uint64_t>(seconds);
  auto nanoseconds = static_cast<std::uint64_t>(std::llround((seconds - static_cast<double>(whole)) * 1e9));
  if (nanoseconds >= 1'000'000'000) {
    if (whole == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    ++whole;
    nanoseconds = 0;
  }
  return AudioTimeOffset{whole, static_cast<std::uint32_t>(nanoseconds)};
}

std::string ffmpeg_seconds_text(AudioTimeOffset offset) {
  double seconds = static_cast<double>(offset.seconds) + static_cast<double>(offset.nanoseconds) / 1e9;
  // The largest u64 second count has 20 digits before the point; the
  // smallest nanosecond count needs 9 after it.
  char buffer[400];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  return std::string(buffer, written.ptr);
}

std::optional<std::string> audio_format_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  std::string_view name = path;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  return std::string(extension);
}

std::vector<std::string> audio_cut_arguments(const std::string& path, const std::string& format,
                                             AudioTimeOffset start, AudioTimeOffset end) {
  return {"-i",  ffprobe_input_path(path), "-ss", ffmpeg_seconds_text(start), "-to", ffmpeg_seconds_text(end),
          "-vn", "-acodec", "copy", "-f", format, "-"};
}

SegmentOutput cut_audio_segment(std::uint32_t audio_block_id, const BlockFilePath& block_file_path,
                                AudioTimeOffset start, AudioTimeOffset end, ProcessLimits limits) {
  auto path = block_file_path(audio_block_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto format = audio_format_name(*path);
  if (!format) return std::unexpected(fmt::format("audio file {} has no format extension", quoted_form(*path)));
  return run_ffmpeg(audio_cut_arguments(*path, *format, start, end), limits, [](std::string out, std::string err) {
    return fmt::format("ffmpeg failed with {}\n{}", quoted_form(out), err);
  });
}

SegmentOutput cut_audio_segment(std::uint32_t audio_block_id, sqlite3* catalogue, AudioTimeOffset start,
                                AudioTimeOffset end, ProcessLimits limits) {
  return cut_audio_segment(audio_block_id, catalogue_block_file_path(catalogue), start, end, limits);
}

// ---- video ---------------------------------------------------------------

std::string_view video_encoder_name(VideoEncoder encoder) {
  switch (encoder) {
    case VideoEncoder::Software: return "Software";
    case VideoEncoder::IntelQsv: return "IntelQsv";
    case VideoEncoder::VideoToolbox: return "VideoToolbox";
  }
  return "Software";
}

std::string_view ffmpeg_encoder_name(VideoEncoder encoder) {
  switch (encoder) {
    case VideoEncoder::Software: return "libx264";
    case VideoEncoder::IntelQsv: return "h264_qsv";
    case VideoEncoder::VideoToolbox: return "h264_videotoolbox";
  }
  return "libx264";
}

std::vector<std::string> transcode_arguments(const VideoSegmentParams& params) {
  std::string quality = fmt::format("{}", params.quality);
  std::vector<std::string> arguments{
      "-ss", fmt::format("{}", params.start), "-i", ffprobe_input_path(std::string(params.path)), "-y",
      "-vf", fmt::format("scale={}:{}", params.width, params.height), "-t", fmt::format("{}", params.duration)};
  arguments.emplace_back("-c:v");
  arguments.emplace_back(ffmpeg_encoder_name(params.encoder));
  std::vector<std::string> options;
  switch (params.encoder) {
    case VideoEncoder::Software:
      options = {"-preset", "medium", "-profile:v", "baseline", "-crf", quality, "-level", "3.0"};
      break;
    case VideoEncoder::IntelQsv:
      options = {"-preset", "medium", "-look_ahead", "1", "-profile:v", "baseline", "-global_quality", quality,
                 "-level", "3.0"};
      break;
    case VideoEncoder::VideoToolbox:
      options = {"-q:v", "1", "-b:v", "8000k", "-maxrate", "10000k", "-bufsize", "12000k", "-profile:v", "main",
                 "-level", "4.0", "-allow_sw", "1", "-realtime", "0", "-constant_bit_rate", "false"};
      break;
  }
  arguments.insert(arguments.end(), options.begin(), options.end());
  for (const char* tail : {"-c:a", "aac", "-b:a", "128k", "-ar", "44100", "-ac", "2", "-pix_fmt", "yuv420p",
                           "-movflags", "frag_keyframe+empty_moov+default_base_moof+faststart", "-f", "mp4",
                           "-fflags", "+genpts", "-reset_timestamps", "1", "-"}) {
    arguments.emplace_back(tail);
  }
  return arguments;
}

SegmentOutput transcode_video_segment(const VideoSegmentParams& params, ProcessLimits limits) {
  return run_ffmpeg(transcode_arguments(params), limits, [&](std::string out, std::string err) {
    return fmt::format("ffmpeg failed with {} decoder\n{}\n{}", video_encoder_name(params.encoder), out, err);
  });
}

VideoEncoder VideoEncoderPreference::preferred() {
  auto now = now_();
  std::lock_guard lock(mutex_);
  if (!choice_ || now - choice_->chosen_at >= kChoiceLifetime) {
    choice_ = Choice{now, VideoEncoder::IntelQsv};
  }
  return choice_->encoder;
}

void VideoEncoderPreference::fall_back_to_software() {
  auto now = now_();
  std::lock_guard lock(mutex_);
  choice_ = Choice{now, VideoEncoder::Software};
}

std::optional<VideoEncoderPreference::Choice> VideoEncoderPreference::choice() const {
  std::lock_guard lock(mutex_);
  return choice_;
}

VideoEncoderPreference& video_encoder_preference() {
  static VideoEncoderPreference preference;
  return preference;
}

VideoEncoder preferred_video_encoder() { return video_encoder_preference().preferred(); }

void fall_back_to_software_encoder() { video_encoder_preference().fall_back_to_software(); }

std::optional<Bytes> make_video_segment(const Video& video, const BlockFilePath& block_file_path, std::uint32_t start,
                                        std::uint32_t duration, std::uint16_t width, std::uint16_t height,
                                        std::uint8_t quality, VideoEncoderPreference& preference,
                                        ProcessLimits limits) {
  auto path = block_file_path(video.block_id);
  if (!path) return std::nullopt;
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return std::nullopt;

  VideoSegmentParams params{*path, start, duration, width, height, quality, preference.preferred()};
  if (auto segment = transcode_video_segment(params, limits)) return std::move(*segment);
  if (params.encoder == VideoEncoder::Software) return std::nullopt;
  // Recorded before the retry, so that the next segment starts with Software
  // even when this retry fails too.
  preference.fall_back_to_software();
  params.encoder = VideoEncoder::Software;
  auto segment = transcode_video_segment(params, limits);
  if (!segment) return std::nullopt;
  return std::move(*segment);
}

std::optional<Bytes> make_video_segment(const Video& video, sqlite3* catalogue, std::uint32_t start,
                                        std::uint32_t duration, std::uint16_t width, std::uint16_t height,
                                        std::uint8_t quality, VideoEncoderPreference& preference,
                                        ProcessLimits limits) {
  return make_video_segment(video, catalogue_block_file_path(catalogue), start, duration, width, height, quality,
                            preference, limits);
}

}  // namespace quorvel
