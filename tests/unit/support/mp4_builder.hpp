#pragma once
// MP4 boxes built in code: a file type box and a movie box with tracks, each
// with its header, media header, handler and sample description.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::testing::mp4 {

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); }
inline std::string zeros(std::size_t n) { return std::string(n, '\0'); }

inline std::string box(const std::string& type, const std::string& payload) {
  return be32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}
inline std::string large_box(const std::string& type, const std::string& payload) {
  return be32(1) + type + be64(16 + payload.size()) + payload;
}

inline std::string tkhd(std::uint16_t width, std::uint16_t height, int version = 0) {
  std::string times = version == 1 ? zeros(8 + 8 + 4 + 4 + 8) : zeros(4 + 4 + 4 + 4 + 4);
  return box("tkhd", std::string(1, static_cast<char>(version)) + zeros(3) + times + zeros(8 + 2 + 2 + 2 + 2 + 36) +
                         be32(std::uint32_t{width} << 16) + be32(std::uint32_t{height} << 16));
}

inline std::string mdhd(std::uint32_t time_scale, std::uint64_t duration, int version = 0) {
  if (version == 1) return box("mdhd", "\x01" + zeros(3) + zeros(16) + be32(time_scale) + be64(duration) + zeros(4));
  return box("mdhd", zeros(4) + zeros(8) + be32(time_scale) + be32(static_cast<std::uint32_t>(duration)) + zeros(4));
}

inline std::string hdlr(const std::string& handler) { return box("hdlr", zeros(8) + handler + zeros(12) + "name\0"); }

inline std::string avc1(std::uint16_t width, std::uint16_t height) {
  return box("avc1", zeros(6) + be16(1) + zeros(16) + be16(width) + be16(height) + zeros(50));
}

inline std::string trak(const std::string& handler, const std::string& header, const std::string& media_header,
                 const std::string& sample_entries) {
  std::string stsd = box("stsd", zeros(4) + be32(sample_entries.empty() ? 0 : 1) + sample_entries);
  return box("trak", header + box("mdia", media_header + hdlr(handler) + box("minf", box("stbl", stsd))));
}

inline std::string ftyp() { return box("ftyp", "isom" + be32(512) + "isomiso2avc1mp41"); }

}  // namespace quorvel::testing::mp4
