#pragma once
// Segments of this device's media for other devices, each made by one run of
// ffmpeg: an audio segment cut out of a track's file by stream copy, a video
// segment of a show transcoded to H.264 and AAC in fragmented MP4. The
// segment is ffmpeg's standard output, held whole in memory.
//
// Every call blocks until ffmpeg has ended; the application runs them where
// blocking is allowed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "encoding/compact.hpp"
#include "encoding/date_time.hpp"
#include "platform/linux/process.hpp"
#include "storage/video.hpp"

namespace quorvel {

// The segment, or why there is none.
using SegmentOutput = std::expected<Bytes, std::string>;

// The local file that a content block references, or why there is none (a
// missing block, content that is not a local file). The block store
// supplies it.
using BlockFilePath = std::function<std::expected<std::string, std::string>(std::uint32_t block_id)>;

// The path of a local content reference of the block store. Another device
// can name any block, so a missing block, one that holds its own bytes or
// content of another device, and a reference whose path does not decode are
// ordinary failures.
BlockFilePath catalogue_block_file_path(sqlite3* catalogue);

// ---- audio ---------------------------------------------------------------

// A point in time within a track.
using AudioTimeOffset = Duration;

// The offset of a number of seconds that another device sends; none for a
// negative, infinite or not-a-number value, or one beyond the largest offset.
std::optional<AudioTimeOffset> audio_time_offset_from_seconds(double seconds);

// Seconds in plain decimal notation with the fewest digits that read back as
// the same number: "0", "90", "12.5", "0.25", never an exponent.
std::string ffmpeg_seconds_text(AudioTimeOffset offset);

// The container format of an audio file: its extension exactly as written
// (the text after the last dot of the file name, unless the dot opens the
// name). None for a name without one or an extension that is not UTF-8.
std::optional<std::string> audio_format_name(std::string_view path);

std::vector<std::string> audio_cut_arguments(const std::string& path, const std::string& format,
                                             AudioTimeOffset start, AudioTimeOffset end);

// Cuts [start, end) out of the audio file that block `audio_block_id`
// references, without re-encoding and without picture streams. A cut whose
// output passes `limits` fails as soon as it does, and ffmpeg is killed.
SegmentOutput cut_audio_segment(std::uint32_t audio_block_id, const BlockFilePath& block_file_path,
                                AudioTimeOffset start, AudioTimeOffset end, ProcessLimits limits = {});
// The same on the block store: `audio_block_id` is a track's `audio_id`.
SegmentOutput cut_audio_segment(std::uint32_t audio_block_id, sqlite3* catalogue, AudioTimeOffset start,
                                AudioTimeOffset end, ProcessLimits limits = {});

// ---- video ---------------------------------------------------------------

enum class VideoEncoder : std::uint8_t {
  Software = 0,
  IntelQsv = 1,
  VideoToolbox = 2,
};

// "Software", "IntelQsv", "VideoToolbox".
std::string_view video_encoder_name(VideoEncoder encoder);
// The encoder's name in ffmpeg: "libx264", "h264_qsv", "h264_videotoolbox".
std::string_view ffmpeg_encoder_name(VideoEncoder encoder);

struct VideoSegmentParams {
  std::string_view path;
  // Whole seconds from the start of the video, and of video in the segment.
  std::uint32_t start = 0;
  std::uint32_t duration = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  // Constant rate factor (Software) or global quality (IntelQsv).
  std::uint8_t quality = 0;
  VideoEncoder encoder = VideoEncoder::Software;
};

std::vector<std::string> transcode_arguments(const VideoSegmentParams& params);

// A transcode whose output passes `limits` fails as soon as it does, and
// ffmpeg is killed.
SegmentOutput transcode_video_segment(const VideoSegmentParams& params, ProcessLimits limits = {});

// Which encoder a video segment tries first: the Intel hardware encoder,
// and for an hour after a failure the software one. A choice an hour old or
// more is made afresh. The lock is held only to read or update the choice,
// never while ffmpeg runs.
class VideoEncoderPreference {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // How long a choice holds.
  static constexpr std::chrono::hours kChoiceLifetime{1};

  struct Choice {
    Clock::time_point chosen_at;
    VideoEncoder encoder = VideoEncoder::IntelQsv;
    friend bool operator==(const Choice&, const Choice&) = default;
  };

  explicit VideoEncoderPreference(Now now = Clock::now) : now_(std::move(now)) {}

  VideoEncoder preferred();
  void fall_back_to_software();
  // The current choice; none before the first video segment.
  std::optional<Choice> choice() const;

 private:
  Now now_;
  mutable std::mutex mutex_;
  std::optional<Choice> choice_;
};

// The process's one preference, empty at every start.
VideoEncoderPreference& video_encoder_preference();
VideoEncoder preferred_video_encoder();
void fall_back_to_software_encoder();

// The segment of the video's file, transcoded with the preferred encoder and,
// after a failure of any other, once more with Software. None when the
// video's file cannot be found or both runs fail.
std::optional<Bytes> make_video_segment(const Video& video, const BlockFilePath& block_file_path, std::uint32_t start,
                                        std::uint32_t duration, std::uint16_t width, std::uint16_t height,
                                        std::uint8_t quality,
                                        VideoEncoderPreference& preference = video_encoder_preference(),
                                        ProcessLimits limits = {});
// The same on the block store, whose block `video.block_id` references the file.
std::optional<Bytes> make_video_segment(const Video& video, sqlite3* catalogue, std::uint32_t start,
                                        std::uint32_t duration, std::uint16_t width, std::uint16_t height,
                                        std::uint8_t quality,
                                        VideoEncoderPreference& preference = video_encoder_preference(),
                                        ProcessLimits limits = {});

}  // namespace quorvel
