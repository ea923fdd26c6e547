#include "platform/linux/mp4.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unit/support/mp4_builder.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel {
namespace {

using namespace testing::mp4;
using testing::TempDir;

std::expected<std::vector<Mp4Track>, Mp4Error> read_mp4_bytes(const std::string& bytes) {
  TempDir dir;
  return read_mp4_tracks(dir.write("v.mp4", bytes));
}

const std::string kAudio = trak("soun", tkhd(0, 0), mdhd(48000, 96000), box("mp4a", zeros(28)));
const std::string kVideo = trak("vide", tkhd(1280, 720, 1), mdhd(90000, 5'000'000'000, 1), avc1(1920, 1080));

TEST(Mp4Tracks, EveryTrackOfTheMovieInOrderWithItsFields) {
  auto tracks = read_mp4_bytes(ftyp() + box("moov", box("mvhd", zeros(100)) + kAudio + kVideo));
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 2u);
  const Mp4Track& audio = (*tracks)[0];
  EXPECT_FALSE(audio.is_video());
  EXPECT_EQ(std::string(audio.handler_type.data(), 4), "soun");
  EXPECT_EQ(audio.header_size, (Mp4Size{0, 0}));
  EXPECT_EQ(audio.avc1_size, std::nullopt);
  EXPECT_EQ(audio.media_time_scale, 48000u);
  EXPECT_EQ(audio.media_duration, 96000u);

  const Mp4Track& video = (*tracks)[1];
  EXPECT_TRUE(video.is_video());
  // Version 1 headers: 64-bit times and a duration past 32 bits.
  EXPECT_EQ(video.header_size, (Mp4Size{1280, 720}));
  EXPECT_EQ(video.avc1_size, (Mp4Size{1920, 1080}));
  EXPECT_EQ(video.media_time_scale, 90000u);
  EXPECT_EQ(video.media_duration, 5'000'000'000u);
}

TEST(Mp4Tracks, OnlyTheFirstMovieBoxIsRead) {
  std::string second = box("moov", kAudio + kAudio);
  auto tracks = read_mp4_bytes(ftyp() + large_box("moov", kVideo) + second + be32(0) + "mdat" + zeros(64));
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 1u);
  EXPECT_TRUE((*tracks)[0].is_video());
  // A movie without tracks is no failure of the walker.
  auto empty = read_mp4_bytes(ftyp() + box("moov", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Mp4Tracks, DamagedStructuresAreRefused) {
  std::string moov = box("moov", kVideo);
  std::string overlong_child = moov;
  overlong_child[8 + 3] = static_cast<char>(overlong_child[8 + 3] + 1);  // the trak claims one byte more
  std::string no_media_header = box("moov", box("trak", tkhd(1, 1) + box("mdia", hdlr("vide"))));
  struct Case {
    const char* name;
    std::string bytes;
    Mp4Error error;
  } cases[] = {
      {"empty file", "", Mp4Error::NoMovie},
      {"no movie box", ftyp() + box("free", zeros(10)), Mp4Error::NoMovie},
      {"child past its container", ftyp() + overlong_child, Mp4Error::Malformed},
      {"top-level box past the file", ftyp() + be32(0x7FFFFFFF) + "moov" + zeros(8), Mp4Error::Malformed},
      {"box smaller than its header", ftyp() + box("moov", std::string("\0\0\0\x04xxxx", 8)), Mp4Error::Malformed},
      {"large size smaller than its header", ftyp() + be32(1) + "moov" + be64(12), Mp4Error::Malformed},
      {"truncated header", ftyp() + box("moov", std::string("\0\0", 2)), Mp4Error::Malformed},
      {"short track header", ftyp() + box("moov", box("trak", box("tkhd", zeros(20)))), Mp4Error::Malformed},
      {"short media header", ftyp() + box("moov", trak("vide", tkhd(1, 1), box("mdhd", zeros(12)), "")),
       Mp4Error::Malformed},
      {"short sample entry", ftyp() + box("moov", trak("vide", tkhd(1, 1), mdhd(1, 1), box("avc1", zeros(20)))),
       Mp4Error::Malformed},
      {"track without media header", ftyp() + no_media_header, Mp4Error::Malformed},
  };
  for (const Case& c : cases) {
    auto tracks = read_mp4_bytes(c.bytes);
    ASSERT_FALSE(tracks) << c.name;
    EXPECT_EQ(tracks.error(), c.error) << c.name;
  }
  TempDir dir;
  EXPECT_EQ(read_mp4_tracks(dir.file("missing.mp4")).error(), Mp4Error::CannotOpen);
}

TEST(Mp4Tracks, EveryTruncationOfTheMovieIsAFailure) {
  const std::string file = ftyp() + box("moov", kAudio + kVideo);
  ASSERT_TRUE(read_mp4_bytes(file));
  for (std::size_t length = 0; length < file.size(); ++length) {
    auto tracks = read_mp4_bytes(file.substr(0, length));
    EXPECT_FALSE(tracks) << "cut at " << length;
  }
}

}  // namespace
}  // namespace quorvel
