#include "platform/linux/matroska.hpp"

#include <gtest/gtest.h>

#include "unit/support/ebml_builder.hpp"
#include "unit/support/media_tools.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel {
namespace {

using namespace testing::ebml;
using testing::TempDir;

std::expected<MatroskaInfo, MatroskaError> read_matroska_bytes(const std::string& bytes) {
  TempDir dir;
  auto file = open_file_with_size(dir.write("v.mkv", bytes));
  EXPECT_TRUE(file);
  return read_matroska(*file);
}

std::expected<MatroskaInfo, MatroskaError> read_path(const std::string& path) {
  auto file = open_file_with_size(path);
  EXPECT_TRUE(file);
  return read_matroska(*file);
}

MatroskaVideoSettings pixels(std::uint64_t w, std::uint64_t h) { return {w, h, std::nullopt, std::nullopt, std::nullopt}; }

TEST(ReadMatroska, DefaultTimestampScaleAndTracksInOrder) {
  auto result = read_matroska_bytes(header() + segment(info(5000.0) +
                                            element(kTracks, audio_track(1) + video_track(2, {640, 480, 640, 360, {}}) +
                                                                 video_track(3, {320, 240, {}, {}, {}})) +
                                            cluster()));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->duration, 5000.0);
  EXPECT_EQ(result->timestamp_scale, 1'000'000u);
  ASSERT_EQ(result->tracks.size(), 3u);
  EXPECT_FALSE(result->tracks[0].video);
  EXPECT_EQ(result->tracks[1].video, (MatroskaVideoSettings{640, 480, 640, 360, std::nullopt}));
  EXPECT_EQ(result->tracks[2].video, pixels(320, 240));
}

TEST(ReadMatroska, StatedScaleAndMissingDuration) {
  auto result = read_matroska_bytes(header("webm") + segment(info(std::nullopt, 500) + element(kTracks, "")));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->duration);
  EXPECT_EQ(result->timestamp_scale, 500u);
  EXPECT_TRUE(result->tracks.empty());
}

TEST(ReadMatroska, FindsTracksBehindClustersThroughTheSeekHead) {
  std::string info_part = info(2000.0);
  std::string clusters = cluster(5000) + cluster(5000);
  std::string tracks = element(kTracks, video_track(1, {1920, 1080, {}, {}, {}}));
  // The SeekHead holds two entries of fixed length, so its size is known
  // before the positions are.
  std::string probe_head = element(kSeekHead, seek_entry(kInfo, 0) + seek_entry(kTracks, 0));
  std::uint64_t info_at = probe_head.size();
  std::uint64_t tracks_at = info_at + info_part.size() + clusters.size();
  std::string seek_head = element(kSeekHead, seek_entry(kInfo, info_at) + seek_entry(kTracks, tracks_at));
  ASSERT_EQ(seek_head.size(), probe_head.size());
  auto result = read_matroska_bytes(header() + segment(seek_head + info_part + clusters + tracks));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->tracks.size(), 1u);
  EXPECT_EQ(result->tracks[0].video, pixels(1920, 1080));
}

TEST(ReadMatroska, ReadsOnPastClustersWithoutASeekHead) {
  std::string tracks = element(kTracks, video_track(1, {1280, 720, {}, {}, {}}));
  auto known = read_matroska_bytes(header() + segment(info(1.0) + cluster() + cluster() + tracks));
  ASSERT_TRUE(known);
  ASSERT_EQ(known->tracks.size(), 1u);
  EXPECT_EQ(known->tracks[0].video, pixels(1280, 720));

  // A live-recorded Cluster has no size; it ends where the Tracks begin.
  std::string live_cluster =
      unknown_size_element(kCluster, uint_element(kClusterTimestamp, 0) + element(kSimpleBlock, "\x81\x00\x00\x80xx"));
  auto unknown = read_matroska_bytes(header() + segment(info(1.0) + live_cluster + live_cluster + tracks));
  ASSERT_TRUE(unknown);
  ASSERT_EQ(unknown->tracks.size(), 1u);
  EXPECT_EQ(unknown->tracks[0].video, pixels(1280, 720));
}

TEST(ReadMatroska, SegmentWithoutTracksHasNoTracks) {
  auto result = read_matroska_bytes(header() + segment(info(1.0) + cluster()));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->tracks.empty());
}

TEST(ReadMatroska, RejectsWhatIsNotAReadableMatroskaFile) {
  struct Case {
    const char* label;
    std::string bytes;
    MatroskaError error;
  } cases[] = {
      {"not ebml", std::string(100, 'x'), MatroskaError::NotMatroska},
      {"other doc type", header("other") + segment(info(1.0)), MatroskaError::NotMatroska},
      {"header only", header(), MatroskaError::NotMatroska},
      {"no segment information", header() + segment(element(kTracks, video_track(1, {1, 1, {}, {}, {}}))),
       MatroskaError::Malformed},
      {"info larger than the file", header() + segment(id_bytes(kInfo) + size_bytes(1u << 30) + "abc"),
       MatroskaError::Malformed},
      {"truncated segment information", (header() + segment(info(5.0))).substr(0, header().size() + 20),
       MatroskaError::Malformed},
  };
  for (const auto& c : cases) {
    auto result = read_matroska_bytes(c.bytes);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error(), c.error) << c.label;
  }
}

TEST(ReadMatroska, ChildrenWhoseSizesAreDamagedDoNotBreakTheReading) {
  // Audio settings that claim 20 bytes more than they hold end inside the
  // codec data after them; video settings that claim more than their track
  // entry holds are not taken at all.
  std::string audio_payload = float_element(0xB5, 48000.0);
  std::string audio_entry = element(
      kTrackEntry, uint_element(kTrackNumber, 2) + id_bytes(kAudio) + size_bytes(audio_payload.size() + 20) +
                       audio_payload + element(0x63A2, std::string(30, '\x11')));
  std::string video_entry = element(kTrackEntry, uint_element(kTrackNumber, 1) + id_bytes(kVideo) +
                                                     size_bytes(1000) + uint_element(kPixelWidth, 5));
  auto result = read_matroska_bytes(header() + segment(info(1.0) + element(kTracks, video_entry + audio_entry) + cluster(2000)));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->tracks.size(), 2u);
  EXPECT_FALSE(result->tracks[0].video);
  EXPECT_FALSE(result->tracks[1].video);
}

TEST(ReadMatroska, SurvivesGarbageAfterTheHeader) {
  // Random bytes in place of the segment's content must end in a result,
  // never a crash or a read of the whole file.
  std::string noise;
  std::uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(x >> 24));
  }
  auto result = read_matroska_bytes(header() + segment(info(1.0) + noise));
  EXPECT_TRUE(result || result.error() == MatroskaError::Malformed);
}

TEST(MatroskaDisplaySize, FollowsTheFormatsDefaults) {
  struct Case {
    MatroskaVideoSettings video;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;
  } cases[] = {
      {{1920, 1080, 1920, 800, std::nullopt}, std::pair<std::uint64_t, std::uint64_t>{1920, 800}},
      {{1920, 1080, 1920, 800, 0}, std::pair<std::uint64_t, std::uint64_t>{1920, 800}},
      {{720, 576, std::nullopt, std::nullopt, std::nullopt}, std::pair<std::uint64_t, std::uint64_t>{720, 576}},
      {{720, 576, 1024, std::nullopt, std::nullopt}, std::pair<std::uint64_t, std::uint64_t>{1024, 576}},
      {{720, 576, 16, 9, 3}, std::pair<std::uint64_t, std::uint64_t>{720, 576}},
      {{std::nullopt, std::nullopt, 16, 9, 3}, std::nullopt},
      {{std::nullopt, 576, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(matroska_display_size(c.video), c.expected);
}

TEST(ReadMatroskaRealFiles, FfmpegFileAndTracksMovedBehindTheClustersByMkvpropedit) {
  QUORVEL_REQUIRE_TOOL("ffmpeg");
  QUORVEL_REQUIRE_TOOL("mkvpropedit");
  TempDir dir;
  std::string path = dir.file("clip.mkv");
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
                                   "sine=sample_rate=8000", "-t", "1", "-c:v", "mpeg4", "-c:a", "flac", path}));
  auto plain = read_path(path);
  ASSERT_TRUE(plain);
  EXPECT_NEAR(*plain->duration * static_cast<double>(plain->timestamp_scale) / 1e9, 1.0, 0.05);
  ASSERT_EQ(plain->tracks.size(), 2u);
  // ffmpeg writes no display size for square pixels.
  EXPECT_EQ(plain->tracks[0].video, pixels(160, 120));
  EXPECT_FALSE(plain->tracks[1].video);

  // The larger track list no longer fits where it stood, so mkvpropedit
  // moves it behind the Clusters and points the SeekHead at it.
  ASSERT_TRUE(testing::run_tool("mkvpropedit", {path, "--edit", "track:v1", "--set", "display-unit=3", "--set",
                                                "display-width=16", "--set", "display-height=9", "--set",
                                                "name=a long enough track name to need more room than before"}));
  auto edited = read_path(path);
  ASSERT_TRUE(edited);
  ASSERT_EQ(edited->tracks.size(), 2u);
  EXPECT_EQ(edited->tracks[0].video, (MatroskaVideoSettings{160, 120, 16, 9, 3}));
  EXPECT_EQ(matroska_display_size(*edited->tracks[0].video), (std::pair<std::uint64_t, std::uint64_t>{160, 120}));
}

}  // namespace
}  // namespace quorvel
