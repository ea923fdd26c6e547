#include "shows/video_probe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/linux/mp4.hpp"
#include "unit/support/media_tools.hpp"
#include "unit/support/mp4_builder.hpp"
#include "unit/support/stand_in_program.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::TempDir;

using namespace testing::mp4;

ProbeResult probe_bytes(const std::string& bytes) {
  TempDir dir;
  return probe_mp4_dimensions(dir.write("v.mp4", bytes));
}

TEST(ProbeMp4Dimensions, PrefersTheAvcSampleEntryOverTheTrackHeader) {
  auto result = probe_bytes(ftyp() + box("moov", trak("vide", tkhd(1280, 720), mdhd(90000, 900000), avc1(1920, 1080))));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (VideoProbe{1920, 1080, 10.0}));
}

TEST(ProbeMp4Dimensions, FallsBackToTheTrackHeaderAndSkipsAudioTracks) {
  std::string audio = trak("soun", tkhd(0, 0), mdhd(48000, 48000), box("mp4a", zeros(28)));
  std::string video = trak("vide", tkhd(640, 360, 1), mdhd(1000, 1234567, 1), box("hvc1", zeros(78)));
  // A large-size moov and a trailing media box that runs past the end: the
  // movie box is all that is read.
  std::string file = ftyp() + large_box("moov", audio + video) + be32(0xFFFFFF) + "mdat";
  auto result = probe_bytes(file);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->width, 640u);
  EXPECT_EQ(result->height, 360u);
  EXPECT_DOUBLE_EQ(result->duration, 1234.567);
}

TEST(ProbeMp4Dimensions, FindsTheMovieBehindASizeZeroMediaBoxOnlyWhenItComesFirst) {
  std::string moov = box("moov", trak("vide", tkhd(320, 240), mdhd(25, 50), ""));
  auto first = probe_bytes(ftyp() + moov + be32(0) + "mdat" + zeros(100));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (VideoProbe{320, 240, 2.0}));
  EXPECT_FALSE(probe_bytes(ftyp() + be32(0) + "mdat" + zeros(100) + moov));
}

TEST(ProbeMp4Dimensions, Failures) {
  EXPECT_FALSE(probe_bytes(ftyp() + box("moov", trak("soun", tkhd(0, 0), mdhd(48000, 1), ""))))
      << "audio only";
  EXPECT_FALSE(probe_bytes(ftyp() + box("moov", trak("vide", tkhd(320, 240), mdhd(0, 50), "")))) << "time scale 0";
  EXPECT_FALSE(probe_bytes(ftyp() + box("free", zeros(10)))) << "no movie box";
  // A child box claiming more than its container holds.
  std::string moov = box("moov", trak("vide", tkhd(320, 240), mdhd(25, 50), ""));
  moov[8 + 3] = static_cast<char>(moov[8 + 3] + 1);
  EXPECT_FALSE(probe_bytes(ftyp() + moov)) << "overlong child";
  // A header box too short for its fields.
  EXPECT_FALSE(probe_bytes(ftyp() + box("moov", box("trak", box("tkhd", zeros(20)))))) << "short tkhd";
  EXPECT_FALSE(probe_bytes(ftyp() + box("moov", std::string("\0\0\0\x04xxxx", 8)))) << "box smaller than its header";
  EXPECT_FALSE(probe_bytes(ftyp() + box("moov", std::string("\0\0", 2)))) << "truncated header";
  TempDir dir;
  EXPECT_FALSE(probe_mp4_dimensions(dir.file("missing.mp4")));
}

TEST(Mp4DurationSeconds, UsesMicrosecondsWithoutOverflow) {
  EXPECT_DOUBLE_EQ(mp4_duration_seconds(900000, 90000), 10.0);
  EXPECT_DOUBLE_EQ(mp4_duration_seconds(1234567, 1000), 1234.567);
  // Fractions below a microsecond are dropped.
  EXPECT_DOUBLE_EQ(mp4_duration_seconds(1, 3), 0.333333);
  // duration x 1,000,000 exceeds 64 bits.
  EXPECT_DOUBLE_EQ(mp4_duration_seconds(UINT64_MAX, 1), static_cast<double>(UINT64_MAX));
}

// ---- ffprobe output --------------------------------------------------------

TEST(ReadFfprobeOutput, TakesEachValueFromTheFirstStreamThatHasIt) {
  auto output = read_ffprobe_output(R"({
    "programs": [],
    "streams": [
      {"codec_name": "aac", "duration": "61.500000", "tags": {"x": [1, 2.5, {"y": null}]}},
      {"width": 1280, "height": 720, "duration": "60.000000"}
    ],
    "format": {"duration": "61.5"}
  })");
  ASSERT_TRUE(output);
  ASSERT_EQ(output->streams.size(), 2u);
  EXPECT_EQ(output->streams[0], (FfprobeOutputStream{std::nullopt, std::nullopt, "61.500000"}));
  auto probe = video_probe_from_ffprobe_output(*output);
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe, (VideoProbe{1280, 720, 61.5}));
}

TEST(ReadFfprobeOutput, NullAndUnreadableDurationsArePassedOver) {
  auto output = read_ffprobe_output(
      R"({"streams": [{"width": null, "duration": null}, {"duration": "N/A"}, {"duration": "inf"},
                      {"width": 0, "height": 4294967295, "duration": "-1.5e1"}]})");
  ASSERT_TRUE(output);
  auto probe = video_probe_from_ffprobe_output(*output);
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe, (VideoProbe{0, 4294967295u, -15.0}));
}

TEST(ReadFfprobeOutput, MissingValuesFailTheProbe) {
  struct Case {
    const char* label;
    const char* json;
  } cases[] = {
      {"sizes but no duration, format duration ignored",
       R"({"streams": [{"width": 1, "height": 2}], "format": {"duration": "5.0"}})"},
      {"empty stream list", R"({"streams": []})"},
      {"no height", R"({"streams": [{"width": 1, "duration": "1"}]})"},
  };
  for (const auto& c : cases) {
    auto output = read_ffprobe_output(c.json);
    ASSERT_TRUE(output) << c.label;
    EXPECT_FALSE(video_probe_from_ffprobe_output(*output)) << c.label;
  }
}

TEST(ReadFfprobeOutput, RefusesEverythingButTheExpectedShape) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      "null",
      R"({})",
      R"({"format": {}})",
      R"({"streams": null})",
      R"({"streams": {}})",
      R"({"streams": [null]})",
      R"({"streams": [5]})",
      R"({"streams": [{"width": 1920.0}]})",
      R"({"streams": [{"width": 1e3}]})",
      R"({"streams": [{"width": -1}]})",
      R"({"streams": [{"width": 4294967296}]})",
      R"({"streams": [{"width": "1920"}]})",
      R"({"streams": [{"height": true}]})",
      R"({"streams": [{"duration": 5}]})",
      R"({"streams": [{"duration": ["5"]}]})",
      R"({"streams": [{"width": 1, "width": 2}]})",
      R"({"streams": [], "streams": []})",
      R"({"streams": [{"codec_name": "a", "codec_name": "b"}]})",
      R"({"streams": [], "format": {"duration": "1", "duration": "2"}})",
      R"({"streams": []} {})",
      R"({"streams": []}])",
  };
  for (const char* json : cases) EXPECT_FALSE(read_ffprobe_output(json)) << json;
  EXPECT_TRUE(read_ffprobe_output("  \n{\"streams\": []}\n  "));
}

TEST(FfprobeArguments, AreTheFixedListWithThePathLast) {
  EXPECT_EQ(ffprobe_arguments("/media/a b.mkv"),
            (std::vector<std::string>{"-v", "error", "-show_entries", "stream=width,height,duration:format=duration",
                                      "-of", "json", "/media/a b.mkv"}));
  EXPECT_EQ(ffprobe_arguments("media/x.mkv").back(), "media/x.mkv");
  // Relative paths that ffprobe would misread as an option or a protocol.
  EXPECT_EQ(ffprobe_arguments("-rf/x.mkv").back(), "./-rf/x.mkv");
  EXPECT_EQ(ffprobe_arguments("concat:a|b/x.mkv").back(), "./concat:a|b/x.mkv");
  EXPECT_EQ(ffprobe_arguments("dir/concat:x.mkv").back(), "dir/concat:x.mkv");
}

TEST(ProbeWithFfprobe, RunsTheProgramAndReadsItsStandardOutput) {
  testing::StandInProgram ffprobe(
      "ffprobe", "printf '{\"streams\": [{\"width\": 640, \"height\": 360, \"duration\": \"12.5\"}]}'");
  {
    testing::ScopedPath path(ffprobe.path());
    EXPECT_EQ(probe_with_ffprobe("/v/a b.mkv"), (VideoProbe{640, 360, 12.5}));
  }
  EXPECT_EQ(ffprobe.calls(), (std::vector<std::vector<std::string>>{ffprobe_arguments("/v/a b.mkv")}));

  testing::StandInProgram failing("ffprobe", "printf '{\"streams\": [{\"width\": 1, \"height\": 1, \"duration\": \"1\"}]}'; exit 1");
  {
    testing::ScopedPath path(failing.path());
    EXPECT_FALSE(probe_with_ffprobe("/v/a.mkv")) << "non-zero exit status";
  }
  TempDir empty;
  testing::ScopedPath path(empty.path().string());
  EXPECT_FALSE(probe_with_ffprobe("/v/a.mkv")) << "ffprobe not on the path";
}

// ---- real files ------------------------------------------------------------

TEST(ProbeRealFiles, Mp4FromFfmpegAndMatroskaThroughFfprobe) {
  QUORVEL_REQUIRE_TOOL("ffmpeg");
  QUORVEL_REQUIRE_TOOL("ffprobe");
  TempDir dir;
  std::string mp4 = dir.file("clip.mp4");
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000", "-t", "2", "-c:v", "libx264", "-preset",
                                   "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", mp4}));
  auto boxes = probe_mp4_dimensions(mp4);
  ASSERT_TRUE(boxes);
  EXPECT_EQ(boxes->width, 320u);
  EXPECT_EQ(boxes->height, 240u);
  EXPECT_NEAR(boxes->duration, 2.0, 0.05);

  std::string mkv = dir.file("a \"quoted\" name.mkv");
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "1", "-c:v", "mpeg4", mkv}));
  auto probed = probe_with_ffprobe(mkv);
  // ffprobe gives a Matroska file's duration only for the whole file, never
  // per stream, so the probe fails.
  EXPECT_FALSE(probed);

  std::string mp4_probe = dir.file("-dash.mp4");
  ASSERT_TRUE(testing::run_ffmpeg({"-i", mp4, "-c", "copy", mp4_probe}));
  auto through_ffprobe = probe_with_ffprobe(mp4_probe);
  ASSERT_TRUE(through_ffprobe);
  EXPECT_EQ(through_ffprobe->width, 320u);
  EXPECT_NEAR(through_ffprobe->duration, 2.0, 0.05);

  EXPECT_FALSE(probe_with_ffprobe(dir.file("missing.mkv")));
  EXPECT_FALSE(probe_with_ffprobe(dir.file("bad\xFF.mkv")));
}

}  // namespace
}  // namespace quorvel
