#pragma once
// Tiny Matroska files built in code: every element with an 8-byte size, so
// that offsets are easy to compute.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing::ebml {

inline std::string id_bytes(std::uint32_t id) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (out.empty() && (id >> shift) == 0) continue;
    out.push_back(static_cast<char>((id >> shift) & 0xFF));
  }
  return out;
}

inline std::string size_bytes(std::uint64_t size) {
  std::string out(1, '\x01');
  for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  return out;
}

inline std::string element(std::uint32_t id, const std::string& payload) {
  return id_bytes(id) + size_bytes(payload.size()) + payload;
}

// An element whose size is "unknown": it ends where an element of a higher
// level begins.
inline std::string unknown_size_element(std::uint32_t id, const std::string& payload) {
  return id_bytes(id) + "\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF" + payload;
}

inline std::string uint_element(std::uint32_t id, std::uint64_t value) {
  std::string payload;
  for (int shift = 56; shift >= 0; shift -= 8) {
    if (payload.empty() && shift > 0 && ((value >> shift) & 0xFF) == 0) continue;
    payload.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  return element(id, payload);
}

inline std::string float_element(std::uint32_t id, double value) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  std::string payload;
  for (int shift = 56; shift >= 0; shift -= 8) payload.push_back(static_cast<char>((bits >> shift) & 0xFF));
  return element(id, payload);
}

constexpr std::uint32_t kEbml = 0x1A45DFA3, kDocType = 0x4282, kSegment = 0x18538067, kSeekHead = 0x114D9B74,
                        kSeek = 0x4DBB, kSeekId = 0x53AB, kSeekPosition = 0x53AC, kInfo = 0x1549A966,
                        kTimestampScale = 0x2AD7B1, kDuration = 0x4489, kTracks = 0x1654AE6B, kTrackEntry = 0xAE,
                        kTrackNumber = 0xD7, kTrackType = 0x83, kCodecId = 0x86, kVideo = 0xE0, kAudio = 0xE1,
                        kPixelWidth = 0xB0, kPixelHeight = 0xBA, kDisplayWidth = 0x54B0, kDisplayHeight = 0x54BA,
                        kDisplayUnit = 0x54B2, kCluster = 0x1F43B675, kClusterTimestamp = 0xE7,
                        kSimpleBlock = 0xA3, kVoid = 0xEC;

inline std::string header(const std::string& doc_type = "matroska") {
  return element(kEbml, element(kDocType, doc_type));
}

inline std::string info(std::optional<double> duration, std::optional<std::uint64_t> scale = std::nullopt) {
  std::string payload;
  if (scale) payload += uint_element(kTimestampScale, *scale);
  if (duration) payload += float_element(kDuration, *duration);
  return element(kInfo, payload);
}

struct Video {
  std::optional<std::uint64_t> pixel_width, pixel_height, display_width, display_height, display_unit;
};

inline std::string video_track(int number, const Video& v) {
  std::string video;
  if (v.pixel_width) video += uint_element(kPixelWidth, *v.pixel_width);
  if (v.pixel_height) video += uint_element(kPixelHeight, *v.pixel_height);
  if (v.display_width) video += uint_element(kDisplayWidth, *v.display_width);
  if (v.display_height) video += uint_element(kDisplayHeight, *v.display_height);
  if (v.display_unit) video += uint_element(kDisplayUnit, *v.display_unit);
  return element(kTrackEntry, uint_element(kTrackNumber, static_cast<std::uint64_t>(number)) +
                                  uint_element(kTrackType, 1) + element(kCodecId, "V_TEST") + element(kVideo, video));
}

inline std::string audio_track(int number) {
  return element(kTrackEntry, uint_element(kTrackNumber, static_cast<std::uint64_t>(number)) +
                                  uint_element(kTrackType, 2) + element(kCodecId, "A_TEST") +
                                  element(kAudio, float_element(0xB5, 48000.0)));
}

inline std::string cluster(std::size_t block_bytes = 64) {
  return element(kCluster, uint_element(kClusterTimestamp, 0) +
                               element(kSimpleBlock, "\x81\x00\x00\x80" + std::string(block_bytes, 'x')));
}

// The position is written in 8 bytes, so a SeekHead's size does not depend
// on the positions it holds.
inline std::string seek_entry(std::uint32_t id, std::uint64_t position) {
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((position >> shift) & 0xFF));
  return element(kSeek, element(kSeekId, id_bytes(id)) + element(kSeekPosition, bytes));
}

inline std::string segment(const std::string& payload) { return element(kSegment, payload); }

}  // namespace quorvel::testing::ebml
