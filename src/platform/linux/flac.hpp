#pragma once
// The header of a FLAC stream held in memory: stream length, Vorbis
// comments and pictures. Only the metadata blocks are read; a buffer that
// ends before the last of them is a failed probe, so callers can read more
// of the file and try again.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encoding/compact.hpp"

namespace quorvel {

struct FlacComment {
  // The field name as written (its case is kept) and the value as UTF-8
  // text, invalid sequences replaced.
  std::string name;
  std::string value;

  friend bool operator==(const FlacComment&, const FlacComment&) = default;
};

struct FlacPicture {
  std::uint32_t picture_type = 0;
  std::string mime_type;
  Bytes data;
};

struct FlacStream {
  std::uint32_t sample_rate = 0;
  // Absent when the stream does not state its length.
  std::optional<std::uint64_t> total_samples;
  // The comments of the header's Vorbis comment blocks, in their order.
  std::vector<FlacComment> comments;
  // Filled only when asked for.
  std::vector<FlacPicture> pictures;
};

// Fails when `bytes` is not a FLAC stream starting at its first byte, when
// a metadata block is damaged, or when the buffer ends before the metadata
// does.
std::optional<FlacStream> probe_flac(ByteView bytes, bool with_pictures = false);

}  // namespace quorvel
