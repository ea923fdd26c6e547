#pragma once
// FLAC headers built in code: STREAMINFO, Vorbis comments, a picture and
// padding, with no audio frames.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::testing::flac {

inline std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
inline std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

inline std::string block(int type, const std::string& body, bool last) {
  return std::string(1, static_cast<char>((last ? 0x80 : 0) | type)) + be(body.size(), 3) + body;
}

inline std::string stream_info(std::uint32_t sample_rate, std::uint64_t total_samples) {
  std::uint64_t packed = (std::uint64_t{sample_rate} << 44) | (std::uint64_t{1} << 41) /* 2 channels */ |
                         (std::uint64_t{15} << 36) /* 16 bits */ | total_samples;
  return be(4096, 2) + be(4096, 2) + be(0, 3) + be(0, 3) + be(packed, 8) + std::string(16, '\0');
}

inline std::string vorbis_comments(const std::vector<std::string>& entries) {
  std::string body = le32(6) + "vendor" + le32(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) body += le32(static_cast<std::uint32_t>(e.size())) + e;
  return body;
}

inline std::string picture(const std::string& data) {
  return be(3, 4) + be(10, 4) + "image/jpeg" + be(0, 4) + be(1, 4) + be(1, 4) + be(24, 4) + be(0, 4) +
         be(data.size(), 4) + data;
}

// A whole header: STREAMINFO, the comments, an optional picture and padding.
inline std::string header(std::uint32_t sample_rate, std::uint64_t total_samples,
                          const std::vector<std::string>& comments, std::size_t picture_bytes = 0,
                          std::size_t padding = 0) {
  std::string out = "fLaC" + block(0, stream_info(sample_rate, total_samples), false);
  if (picture_bytes > 0) out += block(6, picture(std::string(picture_bytes, 'p')), false);
  out += block(4, vorbis_comments(comments), padding == 0);
  if (padding > 0) out += block(1, std::string(padding, '\0'), true);
  return out;
}

}  // namespace quorvel::testing::flac
