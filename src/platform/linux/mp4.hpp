#pragma once
// A small reader of the ISO base media file format (MP4) box structure:
// just enough of each track to give its picture size and running time. It
// reads with bounded ranged reads and never holds more than a box header or
// a small leaf box in memory.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct Mp4Size {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const Mp4Size&, const Mp4Size&) = default;
};

struct Mp4Track {
  // Handler type of the track's media ("vide", "soun", ...).
  std::array<char, 4> handler_type{};
  // Whole-number parts of the 16.16 fixed-point size in the track header.
  Mp4Size header_size;
  // Size of the first AVC sample entry (avc1) of the sample description.
  std::optional<Mp4Size> avc1_size;
  std::uint32_t media_time_scale = 0;
  std::uint64_t media_duration = 0;

  bool is_video() const { return std::string_view(handler_type.data(), 4) == "vide"; }
};

enum class Mp4Error : std::uint8_t {
  CannotOpen = 0,
  // A box runs past its container or the file, or a box is too short for its
  // fields.
  Malformed = 1,
  // The file holds no movie box.
  NoMovie = 2,
};

// The tracks of the first movie box (moov) of the file, in their order.
// A track without a header, media header or handler box is malformed.
std::expected<std::vector<Mp4Track>, Mp4Error> read_mp4_tracks(const std::string& path);

}  // namespace quorvel
