#include "storage/media_segment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "unit/storage/storage_fixture.hpp"
#include "unit/support/media_tools.hpp"
#include "unit/support/stand_in_program.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::ScopedPath;
using testing::StandInProgram;
using testing::TempDir;
using Arguments = std::vector<std::string>;
using namespace std::chrono_literals;

// The argument that follows `option`, which must be given exactly once.
std::string value_after(const Arguments& arguments, std::string_view option) {
  auto found = std::find(arguments.begin(), arguments.end(), option);
  if (found == arguments.end() || found + 1 == arguments.end()) {
    ADD_FAILURE() << option << " is not given with a value";
    return "<missing>";
  }
  if (std::find(found + 1, arguments.end(), option) != arguments.end()) ADD_FAILURE() << option << " is given twice";
  return *(found + 1);
}

// Block 7 references `path`; every other block is missing.
BlockFilePath block_seven(std::string path) {
  return [path = std::move(path)](std::uint32_t id) -> std::expected<std::string, std::string> {
    if (id != 7) return std::unexpected("no block " + std::to_string(id));
    return path;
  };
}

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// ---- audio ---------------------------------------------------------------

TEST(AudioTimeOffsetFromSeconds, OnlyValuesThatAreSuchAnOffset) {
  struct Case {
    double seconds;
    std::optional<AudioTimeOffset> offset;
  } cases[] = {
      {0.0, AudioTimeOffset{0, 0}},
      {12.5, AudioTimeOffset{12, 500'000'000}},
      {0.25, AudioTimeOffset{0, 250'000'000}},
      {1.9999999999, AudioTimeOffset{2, 0}},
      {-0.5, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {18446744073709551616.0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_time_offset_from_seconds(c.seconds), c.offset) << c.seconds;
  EXPECT_EQ(audio_time_offset_from_seconds(-0.0), (AudioTimeOffset{0, 0}));
}

TEST(FfmpegSecondsText, PlainDecimalWithTheFewestDigits) {
  struct Case {
    AudioTimeOffset offset;
    const char* text;
  } cases[] = {
      {{0, 0}, "0"},
      {{90, 0}, "90"},
      {{12, 500'000'000}, "12.5"},
      {{0, 250'000'000}, "0.25"},
      {{0, 1}, "0.000000001"},
      {{100'000'000'000'000'000, 0}, "100000000000000000"},
      {{1, 100'000'000}, "1.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ffmpeg_seconds_text(c.offset), c.text) << c.text;
}

TEST(AudioFormatName, TheExtensionExactlyAsWritten) {
  struct Case {
    const char* path;
    std::optional<std::string> format;
  } cases[] = {
      {"/music/a.flac", "flac"},   {"/music/Track.FLAC", "FLAC"}, {"/music/Song.", ""},
      {"/music/a.b.ogg", "ogg"},   {"rel/x.flac/", "flac"},       {"/music/Song", std::nullopt},
      {"/music/.flac", std::nullopt}, {"/music/..", std::nullopt}, {"/music/.", std::nullopt},
      {"/", std::nullopt},         {"", std::nullopt},            {"/music/a.fl\xFF", std::nullopt},
      {"/mu.sic/song", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_format_name(c.path), c.format) << c.path;
}

TEST(AudioCutArguments, StreamCopyInTheFilesOwnFormat) {
  EXPECT_EQ(audio_cut_arguments("/music/a.flac", "flac", {0, 0}, {30, 0}),
            (Arguments{"-i", "/music/a.flac", "-ss", "0", "-to", "30", "-vn", "-acodec", "copy", "-f", "flac", "-"}));
  EXPECT_EQ(audio_cut_arguments("/m/b c.FLAC", "FLAC", {12, 500'000'000}, {90, 0}),
            (Arguments{"-i", "/m/b c.FLAC", "-ss", "12.5", "-to", "90", "-vn", "-acodec", "copy", "-f", "FLAC", "-"}));
  // The empty format of "Song." reaches ffmpeg as an empty argument.
  EXPECT_EQ(value_after(audio_cut_arguments("/m/Song.", "", {0, 0}, {1, 0}), "-f"), "");
  // A relative path that ffmpeg would take for a protocol still names the file.
  EXPECT_EQ(value_after(audio_cut_arguments("music:2020/a.flac", "flac", {0, 0}, {1, 0}), "-i"),
            "./music:2020/a.flac");
}

TEST(CutAudioSegment, RunsFfmpegAndReturnsItsOutput) {
  StandInProgram ffmpeg("ffmpeg", "printf 'fLaC\\000segment'; echo chatter >&2");
  ScopedPath path(ffmpeg.path());
  auto segment = cut_audio_segment(7, block_seven("/music/a.flac"), {0, 0}, {30, 0});
  ASSERT_TRUE(segment) << segment.error();
  EXPECT_EQ(text(*segment), std::string("fLaC\0segment", 12));
  EXPECT_EQ(ffmpeg.calls(), (std::vector<Arguments>{
                                {"-i", "/music/a.flac", "-ss", "0", "-to", "30", "-vn", "-acodec", "copy", "-f", "flac", "-"}}));
}

TEST(CutAudioSegment, FailureTexts) {
  struct Case {
    const char* label;
    const char* script;
    const char* failure;
  } cases[] = {
      {"nothing on standard output", "echo 'bad input' >&2; exit 1", "ffmpeg failed with \"\"\nbad input\n"},
      {"output in quoted form", "printf 'a\"b\\tc\\001'; printf 'err \\377' >&2; exit 3",
       "ffmpeg failed with \"a\\\"b\\tc\\u{1}\"\nerr \xEF\xBF\xBD"},
      {"ended by a signal", "kill -9 $$", "ffmpeg failed with \"\"\n"},
  };
  for (const auto& c : cases) {
    StandInProgram ffmpeg("ffmpeg", c.script);
    ScopedPath path(ffmpeg.path());
    auto segment = cut_audio_segment(7, block_seven("/music/a.flac"), {0, 0}, {1, 0});
    ASSERT_FALSE(segment) << c.label;
    EXPECT_EQ(segment.error(), c.failure) << c.label;
  }
}

TEST(CutAudioSegment, FailsWithoutRunningFfmpeg) {
  StandInProgram ffmpeg("ffmpeg", "exit 0");
  ScopedPath path(ffmpeg.path());
  auto missing = cut_audio_segment(8, block_seven("/music/a.flac"), {0, 0}, {1, 0});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no block 8");
  auto no_extension = cut_audio_segment(7, block_seven("/music/Song"), {0, 0}, {1, 0});
  ASSERT_FALSE(no_extension);
  EXPECT_EQ(no_extension.error(), "audio file \"/music/Song\" has no format extension");
  EXPECT_TRUE(ffmpeg.calls().empty());
}

TEST(CutAudioSegment, FfmpegNotOnThePath) {
  TempDir empty;
  ScopedPath path(empty.path().string());
  auto segment = cut_audio_segment(7, block_seven("/music/a.flac"), {0, 0}, {1, 0});
  ASSERT_FALSE(segment);
  EXPECT_EQ(segment.error(), "Failed to execute ffmpeg: No such file or directory (os error 2)");
}

// ---- video arguments -------------------------------------------------------

const Arguments kHead{"-ss", "5", "-i", "/v/a.mkv", "-y", "-vf", "scale=1280:720", "-t", "10"};
const Arguments kTail{"-c:a",     "aac",     "-b:a",      "128k",
                      "-ar",      "44100",   "-ac",       "2",
                      "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov+default_base_moof+faststart",
                      "-f",       "mp4",     "-fflags",   "+genpts",
                      "-reset_timestamps", "1", "-"};

Arguments joined(Arguments encoder) {
  Arguments out = kHead;
  out.insert(out.end(), encoder.begin(), encoder.end());
  out.insert(out.end(), kTail.begin(), kTail.end());
  return out;
}

TEST(TranscodeArguments, HeadEncoderAndTail) {
  struct Case {
    VideoEncoder encoder;
    Arguments arguments;
  } cases[] = {
      {VideoEncoder::Software,
       {"-c:v", "libx264", "-preset", "medium", "-profile:v", "baseline", "-crf", "23", "-level", "3.0"}},
      {VideoEncoder::IntelQsv,
       {"-c:v", "h264_qsv", "-preset", "medium", "-look_ahead", "1", "-profile:v", "baseline", "-global_quality", "23",
        "-level", "3.0"}},
      {VideoEncoder::VideoToolbox,
       {"-c:v", "h264_videotoolbox", "-q:v", "1", "-b:v", "8000k", "-maxrate", "10000k", "-bufsize", "12000k",
        "-profile:v", "main", "-level", "4.0", "-allow_sw", "1", "-realtime", "0", "-constant_bit_rate", "false"}},
  };
  for (const auto& c : cases) {
    VideoSegmentParams params{"/v/a.mkv", 5, 10, 1280, 720, 23, c.encoder};
    EXPECT_EQ(transcode_arguments(params), joined(c.arguments)) << video_encoder_name(c.encoder);
  }
}

TEST(TranscodeArguments, NumbersAsUnsignedDecimals) {
  struct Case {
    std::uint8_t quality;
    const char* text;
  } qualities[] = {{7, "7"}, {23, "23"}, {255, "255"}, {0, "0"}};
  for (const auto& c : qualities) {
    EXPECT_EQ(value_after(transcode_arguments({"/v/a.mkv", 0, 1, 16, 16, c.quality, VideoEncoder::Software}), "-crf"),
              c.text);
    EXPECT_EQ(value_after(transcode_arguments({"/v/a.mkv", 0, 1, 16, 16, c.quality, VideoEncoder::IntelQsv}),
                          "-global_quality"),
              c.text);
  }
  auto wide = transcode_arguments({"/v/a.mkv", 4294967295u, 0, 65535, 0, 1, VideoEncoder::Software});
  EXPECT_EQ(value_after(wide, "-ss"), "4294967295");
  EXPECT_EQ(value_after(wide, "-vf"), "scale=65535:0");
  EXPECT_EQ(value_after(wide, "-t"), "0");
  // The file argument is guarded like ffprobe's.
  EXPECT_EQ(value_after(transcode_arguments({"-v.mkv", 0, 1, 16, 16, 1, VideoEncoder::Software}), "-i"), "./-v.mkv");
}

TEST(TranscodeVideoSegment, FailureTextNamesTheEncoder) {
  StandInProgram ffmpeg("ffmpeg", "printf 'partial'; printf 'no device\\n' >&2; exit 1");
  ScopedPath path(ffmpeg.path());
  auto segment = transcode_video_segment({"/v/a.mkv", 0, 1, 16, 16, 1, VideoEncoder::IntelQsv});
  ASSERT_FALSE(segment);
  EXPECT_EQ(segment.error(), "ffmpeg failed with IntelQsv decoder\npartial\nno device\n");
}

// ---- encoder preference ----------------------------------------------------

struct FakeClock {
  VideoEncoderPreference::Clock::time_point now{std::chrono::hours(100)};
  VideoEncoderPreference::Now source() {
    return [this] { return now; };
  }
};

TEST(VideoEncoderPreference, HardwareFirstAndAgainAfterAnHour) {
  FakeClock clock;
  VideoEncoderPreference preference(clock.source());
  EXPECT_FALSE(preference.choice());
  auto start = clock.now;
  EXPECT_EQ(preference.preferred(), VideoEncoder::IntelQsv);
  clock.now = start + 3599s + 900ms;
  EXPECT_EQ(preference.preferred(), VideoEncoder::IntelQsv);
  EXPECT_EQ(preference.choice(), (VideoEncoderPreference::Choice{start, VideoEncoder::IntelQsv}));
  clock.now = start + 3600s;
  EXPECT_EQ(preference.preferred(), VideoEncoder::IntelQsv);
  EXPECT_EQ(preference.choice(), (VideoEncoderPreference::Choice{start + 3600s, VideoEncoder::IntelQsv}));
}

TEST(VideoEncoderPreference, SoftwareForAnHourAfterAFallback) {
  FakeClock clock;
  VideoEncoderPreference preference(clock.source());
  preference.preferred();
  auto fallback = clock.now + 10s;
  clock.now = fallback;
  preference.fall_back_to_software();
  clock.now = fallback + 3599s;
  EXPECT_EQ(preference.preferred(), VideoEncoder::Software);
  clock.now = fallback + 3600s;
  EXPECT_EQ(preference.preferred(), VideoEncoder::IntelQsv);
}

// ---- video segments --------------------------------------------------------

// Fails for the hardware encoder, succeeds with "ftyp" output otherwise.
constexpr const char* kNoHardware =
    "case \" $* \" in *' h264_qsv '*) echo 'qsv unavailable' >&2; exit 1;; esac\nprintf 'ftyp'";

class MakeVideoSegment : public ::testing::Test {
 protected:
  MakeVideoSegment() : video_(dir_.write("a.mkv", "matroska")) {}

  std::optional<Bytes> make(VideoEncoderPreference& preference, std::uint32_t block = 7) {
    Video video{1, block, MimeType::Mkv, {640, 480}};
    return make_video_segment(video, block_seven(video_), 5, 10, 1280, 720, 23, preference);
  }

  static std::string encoder_of(const Arguments& call) { return value_after(call, "-c:v"); }

  TempDir dir_;
  std::string video_;
  FakeClock clock_;
};

TEST_F(MakeVideoSegment, RetriesOnceWithSoftwareAndKeepsToItForAnHour) {
  StandInProgram ffmpeg("ffmpeg", kNoHardware);
  ScopedPath path(ffmpeg.path());
  VideoEncoderPreference preference(clock_.source());
  auto segment = make(preference);
  ASSERT_TRUE(segment);
  EXPECT_EQ(text(*segment), "ftyp");
  auto calls = ffmpeg.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(encoder_of(calls[0]), "h264_qsv");
  EXPECT_EQ(encoder_of(calls[1]), "libx264");
  // The retry differs only in the encoder's arguments.
  VideoSegmentParams params{video_, 5, 10, 1280, 720, 23, VideoEncoder::Software};
  EXPECT_EQ(calls[1], transcode_arguments(params));

  clock_.now += 3599s;
  ASSERT_TRUE(make(preference));
  calls = ffmpeg.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(encoder_of(calls[2]), "libx264");
}

TEST_F(MakeVideoSegment, SoftwareFailureIsNotRetried) {
  StandInProgram ffmpeg("ffmpeg", "exit 1");
  ScopedPath path(ffmpeg.path());
  VideoEncoderPreference preference(clock_.source());
  EXPECT_FALSE(make(preference));
  EXPECT_EQ(ffmpeg.calls().size(), 2u);
  ASSERT_TRUE(preference.choice());
  EXPECT_EQ(preference.choice()->encoder, VideoEncoder::Software);
  EXPECT_FALSE(make(preference));
  EXPECT_EQ(ffmpeg.calls().size(), 3u);
}

TEST_F(MakeVideoSegment, NoFileNoFfmpeg) {
  StandInProgram ffmpeg("ffmpeg", "printf 'ftyp'");
  ScopedPath path(ffmpeg.path());
  VideoEncoderPreference preference(clock_.source());
  EXPECT_FALSE(make(preference, 8)) << "missing block";
  Video gone{1, 7, MimeType::Mkv, {1, 1}};
  EXPECT_FALSE(make_video_segment(gone, block_seven(dir_.file("gone.mkv")), 0, 1, 16, 16, 1, preference));
  EXPECT_TRUE(ffmpeg.calls().empty());
  EXPECT_FALSE(preference.choice());
}

TEST_F(MakeVideoSegment, FfmpegNotOnThePathStillFallsBack) {
  TempDir empty;
  ScopedPath path(empty.path().string());
  VideoEncoderPreference preference(clock_.source());
  EXPECT_FALSE(make(preference));
  ASSERT_TRUE(preference.choice());
  EXPECT_EQ(preference.choice()->encoder, VideoEncoder::Software);
}

// ---- on the block store ------------------------------------------------------

class SegmentsOnTheBlockStore : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    set_first_start_registry();
  }

  std::uint32_t store(AnyFileHandle handle) { return store_content_block(db, handle).value().id; }
};

TEST_F(SegmentsOnTheBlockStore, OnlyALocalReferenceGivesAPath) {
  std::uint32_t song = store(AnyFileHandle::System{ImportFileHandle{"/music/a.flac", "a.flac", true}});
  std::uint32_t elsewhere = store(AnyFileHandle::RemoteBlock{PeerRemoteRef{9, 42}});
  std::uint32_t bytes = store(AnyFileHandle::Blob{Bytes{1, 2, 3}});
  ASSERT_TRUE(insert_block_row(db, Block{400, 0, testing::at("2024-01-01T00:00:00Z"), 0, CONTENT_REF_LOCAL,
                                         Bytes{0xFF}, std::nullopt}));
  struct Case {
    std::uint32_t block;
    std::expected<std::string, std::string> path;
  } cases[] = {
      {song, "/music/a.flac"},
      {999, std::unexpected("block 999 does not exist")},
      {elsewhere, std::unexpected(fmt::format("block {} refers to content held by another device", elsewhere))},
      {bytes, std::unexpected(fmt::format("block {} is not a reference to a local file", bytes))},
      {400, std::unexpected("block 400 holds no readable file path")},
  };
  BlockFilePath lookup = catalogue_block_file_path(db);
  for (const auto& c : cases) EXPECT_EQ(lookup(c.block), c.path) << c.block;
}

TEST_F(SegmentsOnTheBlockStore, SegmentsOfTheReferencedFileOnly) {
  TempDir dir;
  std::string film = dir.write("a.mkv", "matroska");
  std::uint32_t song = store(AnyFileHandle::System{ImportFileHandle{"/music/a.flac", "a.flac", true}});
  std::uint32_t video = store(AnyFileHandle::System{ImportFileHandle{film, "a.mkv", true}});
  std::uint32_t elsewhere = store(AnyFileHandle::RemoteBlock{PeerRemoteRef{9, 42}});
  StandInProgram ffmpeg("ffmpeg", "printf 'ftyp'");
  ScopedPath path(ffmpeg.path());
  FakeClock clock;
  VideoEncoderPreference preference(clock.source());

  ASSERT_TRUE(cut_audio_segment(song, db, {0, 0}, {30, 0}));
  EXPECT_FALSE(cut_audio_segment(elsewhere, db, {0, 0}, {30, 0}));
  EXPECT_TRUE(make_video_segment(Video{0, video, MimeType::Mkv, {1, 1}}, db, 0, 1, 16, 16, 1, preference));
  EXPECT_FALSE(make_video_segment(Video{0, elsewhere, MimeType::Mkv, {1, 1}}, db, 0, 1, 16, 16, 1, preference));

  auto calls = ffmpeg.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(value_after(calls[0], "-i"), "/music/a.flac");
  EXPECT_EQ(value_after(calls[1], "-i"), film);
}

// ---- the real ffmpeg -------------------------------------------------------

TEST(RealFfmpegSegments, CutsFlacAndTranscodesMatroskaToFragmentedMp4) {
  QUORVEL_REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  std::string flac = dir.file("tone.flac");
  std::string mkv = dir.file("clip.mkv");
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "1", flac}));
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
                                   "sine=sample_rate=48000", "-t", "1", "-c:v", "libx264", "-preset", "ultrafast",
                                   "-pix_fmt", "yuv420p", "-c:a", "aac", mkv}));

  auto audio = cut_audio_segment(7, block_seven(flac), {0, 250'000'000}, {0, 750'000'000});
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(text(*audio).substr(0, 4), "fLaC");

  VideoEncoderPreference preference;
  Video video{1, 7, MimeType::Mkv, {160, 120}};
  auto segment = make_video_segment(video, block_seven(mkv), 0, 1, 128, 96, 23, preference);
  ASSERT_TRUE(segment);
  ASSERT_GE(segment->size(), 8u);
  EXPECT_EQ(text(*segment).substr(4, 4), "ftyp");
  // Without an Intel GPU the hardware run fails and the software retry made
  // the segment.
  if (preference.choice()->encoder == VideoEncoder::IntelQsv) GTEST_SKIP() << "h264_qsv worked on this machine";
  EXPECT_EQ(preference.choice()->encoder, VideoEncoder::Software);
}

}  // namespace
}  // namespace quorvel
