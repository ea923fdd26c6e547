// The pieces both library-generating benchmarks use: whole-file reads and
// writes, ffmpeg for the source media, and FLAC files with tags and a cover
// of their own built around the same audio frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/linux/process.hpp"
#include "unit/support/flac_builder.hpp"

namespace quorvel::bench {

namespace fs = std::filesystem;

inline std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_whole(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool ffmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
  auto run = quorvel::run_process("ffmpeg", arguments);
  return run && run->succeeded();
}

using testing::flac::be;
using testing::flac::le32;

// A FLAC stream cut into its STREAMINFO body and its audio frames, so that
// each generated file gets metadata blocks of its own around the same audio.
struct FlacParts {
  std::string stream_info;
  std::string frames;
};

inline FlacParts split_flac(const std::string& file) {
  FlacParts parts;
  std::size_t at = 4;
  for (bool last = false; !last;) {
    auto header = static_cast<unsigned char>(file.at(at));
    last = (header & 0x80) != 0;
    std::size_t size = (static_cast<unsigned char>(file[at + 1]) << 16) | (static_cast<unsigned char>(file[at + 2]) << 8) |
                       static_cast<unsigned char>(file[at + 3]);
    if ((header & 0x7F) == 0) parts.stream_info = file.substr(at + 4, size);
    at += 4 + size;
  }
  parts.frames = file.substr(at);
  return parts;
}

inline std::string tagged_flac(const FlacParts& parts, const std::vector<std::string>& tags, const std::string* cover) {
  std::string out = "fLaC" + testing::flac::block(0, parts.stream_info, false);
  if (cover) {
    std::string picture = be(3, 4) + be(10, 4) + "image/jpeg" + be(0, 4) + be(64, 4) + be(64, 4) + be(24, 4) +
                          be(0, 4) + be(cover->size(), 4) + *cover;
    out += testing::flac::block(6, picture, false);
  }
  out += testing::flac::block(4, testing::flac::vorbis_comments(tags), true);
  return out + parts.frames;
}

}  // namespace quorvel::bench
