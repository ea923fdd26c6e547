#pragma once
// What the server needs of a Matroska (or WebM) file's header: the segment
// duration, the timestamp scale and each track's video settings. The file is
// never read whole: the reader follows the SeekHead, or skips over Clusters,
// to find track lists that editing tools moved behind them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/fileio.hpp"

namespace quorvel {

struct MatroskaVideoSettings {
  std::optional<std::uint64_t> pixel_width;
  std::optional<std::uint64_t> pixel_height;
  std::optional<std::uint64_t> display_width;
  std::optional<std::uint64_t> display_height;
  std::optional<std::uint64_t> display_unit;

  friend bool operator==(const MatroskaVideoSettings&, const MatroskaVideoSettings&) = default;
};

struct MatroskaTrack {
  // Present for a track that has video settings.
  std::optional<MatroskaVideoSettings> video;

  friend bool operator==(const MatroskaTrack&, const MatroskaTrack&) = default;
};

struct MatroskaInfo {
  // In timestamp units; absent when the segment information states none.
  std::optional<double> duration;
  // Nanoseconds per timestamp unit.
  std::uint64_t timestamp_scale = 1'000'000;
  std::vector<MatroskaTrack> tracks;
};

enum class MatroskaError : std::uint8_t {
  // No EBML header with a Matroska or WebM document type, or no segment.
  NotMatroska = 0,
  // The segment holds no segment information, or its structure is damaged.
  Malformed = 1,
};

std::expected<MatroskaInfo, MatroskaError> read_matroska(const OpenFile& file);

// The size in pixels at which the track is shown. An absent DisplayWidth or
// DisplayHeight defaults to the pixel size, and a DisplayUnit other than
// pixels makes the display values an aspect ratio, so the pixel size serves
// then too. Absent when neither gives both values.
std::optional<std::pair<std::uint64_t, std::uint64_t>> matroska_display_size(const MatroskaVideoSettings& video);

}  // namespace quorvel
