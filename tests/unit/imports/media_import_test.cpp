#include "imports/media_import.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "imports/create.hpp"
#include "storage/mime_detect.hpp"
#include "unit/support/ebml_builder.hpp"
#include "unit/support/flac_builder.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::TempDir;
namespace ebml = testing::ebml;

// ---- music tracks --------------------------------------------------------

TEST(ParseOptionalU16, AcceptsOnlyAWholeNumber) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::uint16_t> expected;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"2001", 2001},         {"03", 3},           {"+7", 7},
      {"0", 0},                     {"65535", 65535},       {"65536", std::nullopt}, {"99999999999", std::nullopt},
      {"", std::nullopt},           {"+", std::nullopt},    {"-0", std::nullopt},    {"-1", std::nullopt},
      {"3/12", std::nullopt},       {" 3", std::nullopt},   {"3 ", std::nullopt},    {"2001-05-03", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_optional_u16(c.text), c.expected) << c.text.value_or("(none)");
}

// Serves reads from `bytes` and records each range asked for.
struct RecordingReader {
  explicit RecordingReader(std::string bytes, bool fail = false) : bytes(std::move(bytes)), fail(fail) {}

  std::string bytes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  bool fail = false;

  RangeReader reader() {
    return [this](std::uint64_t start, std::uint64_t end) -> std::optional<Bytes> {
      reads.emplace_back(start, end);
      if (fail || end > bytes.size()) return std::nullopt;
      return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    };
  }
};

using Reads = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(AudioReadPlan, ReadsInGrowingStepsUntilTheProbeAccepts) {
  RecordingReader small{testing::flac::header(44100, 1, {"TITLE=t"})};
  small.bytes.resize(100, '\0');
  EXPECT_TRUE(probe_audio_with_read_plan(small.bytes.size(), small.reader()));
  EXPECT_EQ(small.reads, (Reads{{0, 100}}));

  // Pictures fill the first 400,000 bytes: the second prefix holds the
  // whole header.
  RecordingReader pictures{testing::flac::header(44100, 1, {"TITLE=t"}, 400'000)};
  pictures.bytes.resize(5'000'000, '\x55');
  EXPECT_TRUE(probe_audio_with_read_plan(pictures.bytes.size(), pictures.reader()));
  EXPECT_EQ(pictures.reads, (Reads{{0, 250'000}, {250'000, 600'000}}));

  // A header that never completes uses all four steps, the last to the end.
  RecordingReader never{"fLaC" + std::string(1, '\x06') + testing::flac::be(0xFFFFFF, 3)};
  never.bytes.resize(2'000'000, '\0');
  EXPECT_FALSE(probe_audio_with_read_plan(never.bytes.size(), never.reader()));
  EXPECT_EQ(never.reads, (Reads{{0, 250'000}, {250'000, 600'000}, {600'000, 1'600'000}, {1'600'000, 2'000'000}}));

  RecordingReader failing{pictures.bytes, true};
  EXPECT_FALSE(probe_audio_with_read_plan(failing.bytes.size(), failing.reader()));
  EXPECT_EQ(failing.reads.size(), 1u);
}

TEST(AudioReadPlan, NeverReadsMoreThanTheHeaderLimit) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  auto result = probe_audio_with_read_plan(50ull << 30, [&](std::uint64_t start, std::uint64_t end) {
    reads.emplace_back(start, end);
    return std::optional<Bytes>(Bytes(static_cast<std::size_t>(end - start), 0));
  });
  EXPECT_FALSE(result);
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads.back().second, kMaxAudioHeaderBytes);
}

FlacStream stream_with(std::vector<FlacComment> comments, std::optional<std::uint64_t> samples = 441000,
                       std::uint32_t rate = 44100) {
  FlacStream stream;
  stream.sample_rate = rate;
  stream.total_samples = samples;
  stream.comments = std::move(comments);
  return stream;
}

TEST(TrackValuesFromFlac, MapsTheTagTable) {
  auto values = track_values_from_flac(
      stream_with({{"TITLE", "Song"}, {"Album", "Record"}, {"artist", "Band"}, {"DATE", "2001"}}));
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (TrackValues{"Song", "Record", "Band", Duration{10, 0}, std::nullopt, std::nullopt, 2001}));

  struct Case {
    const char* label;
    std::vector<FlacComment> extra;
    std::optional<std::uint16_t> year, track, disc;
  } cases[] = {
      {"full date gives no year", {{"DATE", "2001-05-03"}}, std::nullopt, std::nullopt, std::nullopt},
      {"year field", {{"YEAR", "1999"}}, 1999, std::nullopt, std::nullopt},
      {"first date-kind tag wins", {{"year", "1999"}, {"date", "2001"}}, 1999, std::nullopt, std::nullopt},
      {"track number", {{"DATE", "2001"}, {"TRACKNUMBER", "03"}}, 2001, 3, std::nullopt},
      {"track number with plus", {{"DATE", "2001"}, {"tracknumber", "+7"}}, 2001, 7, std::nullopt},
      {"track of total", {{"DATE", "2001"}, {"TRACKNUMBER", "3/12"}}, 2001, std::nullopt, std::nullopt},
      {"negative track", {{"DATE", "2001"}, {"TRACKNUMBER", "-1"}}, 2001, std::nullopt, std::nullopt},
      {"disc", {{"DATE", "2001"}, {"DISC", "2"}}, 2001, std::nullopt, 2},
      {"discnumber", {{"DATE", "2001"}, {"DiscNumber", "3"}}, 2001, std::nullopt, 3},
      {"disk", {{"DATE", "2001"}, {"disk", "4"}}, 2001, std::nullopt, 4},
      {"disknumber first wins", {{"DATE", "2001"}, {"DISKNUMBER", "5"}, {"DISC", "6"}}, 2001, std::nullopt, 5},
  };
  for (const auto& c : cases) {
    std::vector<FlacComment> comments{{"TITLE", "t"}, {"ALBUM", "a"}, {"ARTIST", "r"}};
    comments.insert(comments.end(), c.extra.begin(), c.extra.end());
    auto got = track_values_from_flac(stream_with(comments));
    ASSERT_TRUE(got) << c.label;
    EXPECT_EQ(got->release_year, c.year) << c.label;
    EXPECT_EQ(got->track_number, c.track) << c.label;
    EXPECT_EQ(got->disc_number, c.disc) << c.label;
  }
}

TEST(TrackValuesFromFlac, RequiredTagsAndLength) {
  std::vector<FlacComment> all{{"TITLE", "t"}, {"ALBUM", "a"}, {"ARTIST", "r"}, {"DATE", "2001"}};
  for (std::size_t missing = 0; missing < all.size(); ++missing) {
    auto comments = all;
    comments.erase(comments.begin() + static_cast<std::ptrdiff_t>(missing));
    EXPECT_FALSE(track_values_from_flac(stream_with(comments))) << all[missing].name;
  }
  EXPECT_FALSE(track_values_from_flac(stream_with(all, std::nullopt)));
  // The first of several titles is taken; an empty title still counts.
  auto values = track_values_from_flac(stream_with({{"TITLE", ""}, {"TITLE", "x"}, {"ALBUM", "a"}, {"ARTIST", "r"},
                                                     {"DATE", "abc"}}, 66150, 44100));
  ASSERT_TRUE(values);
  EXPECT_EQ(values->track_title, "");
  EXPECT_EQ(values->release_year, std::nullopt);
  EXPECT_EQ(values->duration, (Duration{1, 500'000'000}));
}

TEST(ReadTrackFile, OnlyFlacFilesWithTheirTags) {
  TempDir dir;
  std::string song = dir.write("song.flac", testing::flac::header(48000, 96000, {"TITLE=S", "ALBUM=A", "ARTIST=R",
                                                                                 "DATE=2001", "TRACKNUMBER=2"}));
  auto values = read_track_file(song, "song.flac");
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (TrackValues{"S", "A", "R", Duration{2, 0}, 2, std::nullopt, 2001}));

  // The kind comes from the signature, never from the name.
  std::string mp3 = dir.write("song2.flac", "ID3\x04" + std::string(200, '\0'));
  EXPECT_FALSE(read_track_file(mp3, "song2.flac"));
  std::string undated = dir.write("undated.flac", testing::flac::header(48000, 1, {"TITLE=S", "ALBUM=A", "ARTIST=R"}));
  EXPECT_FALSE(read_track_file(undated, "undated.flac"));
  EXPECT_FALSE(read_track_file(dir.file("missing.flac"), "missing.flac"));
}

// ---- warnings --------------------------------------------------------------

TEST(ImportWarnings, ExactLinesWithQuotedPaths) {
  EXPECT_EQ(matroska_skip_warning(MatroskaSkip::CouldNotOpen, "/m/a.mkv"),
            "[warning] Skipping '\"/m/a.mkv\"': file could not be opened.\n");
  EXPECT_EQ(matroska_skip_warning(MatroskaSkip::FailedToParse, "/m/a.mkv"),
            "[warning] Skipping '\"/m/a.mkv\"': file looks like a valid mkv file, but failed to be parsed.\n");
  EXPECT_EQ(matroska_skip_warning(MatroskaSkip::NoDuration, "/m/a.mkv"),
            "[warning] Skipping '\"/m/a.mkv\"': couldn't find duration of video.\n");
  EXPECT_EQ(matroska_skip_warning(MatroskaSkip::NoVideoTrack, "/m/\"x\"\n.mkv"),
            "[warning] Skipping '\"/m/\\\"x\\\"\\n.mkv\"': no valid video track with dimensions found in the mkv "
            "file.\n");
  EXPECT_EQ(release_date_warning("Film (abc).mkv", "abc"),
            "[warning] Skipping '\"Film (abc).mkv\"': Failed to parse release date from 'abc'.\n");
  EXPECT_EQ(release_date_warning("Film ().mp4", ""),
            "[warning] Skipping '\"Film ().mp4\"': Failed to parse release date from ''.\n");
}

// ---- Matroska values -------------------------------------------------------

struct FakeFfprobe {
  std::optional<VideoProbe> answer;
  int calls = 0;
  Prober prober() {
    return [this](const std::string&) -> ProbeResult {
      ++calls;
      if (!answer) return std::unexpected(ProbeFailed{});
      return *answer;
    };
  }
};

std::string mkv(const std::string& info, const std::string& tracks) {
  return ebml::header() + ebml::segment(info + ebml::element(ebml::kTracks, tracks) + ebml::cluster());
}

TEST(ProbeMatroskaVideo, SegmentValuesWithoutFfprobe) {
  TempDir dir;
  FakeFfprobe ffprobe{VideoProbe{1, 1, 1.0}};
  auto two_tracks = dir.write("a.mkv", mkv(ebml::info(5000.0), ebml::video_track(1, {1920, 1080, 1920, 800, {}}) +
                                                                  ebml::audio_track(2) +
                                                                  ebml::video_track(3, {640, 480, 640, 360, {}})));
  EXPECT_EQ(probe_matroska_video(two_tracks, ffprobe.prober()), (VideoProbe{640, 360, 5.0}));

  // ffmpeg writes no display size for square pixels: the pixel size serves.
  auto pixels_only = dir.write("b.mkv", mkv(ebml::info(2500.0, 2'000'000), ebml::video_track(1, {1280, 720, {}, {}, {}})));
  EXPECT_EQ(probe_matroska_video(pixels_only, ffprobe.prober()), (VideoProbe{1280, 720, 5.0}));

  // A display size in an aspect-ratio unit is not a size in pixels.
  auto aspect = dir.write("c.mkv", mkv(ebml::info(1000.0), ebml::video_track(1, {720, 576, 16, 9, 3})));
  EXPECT_EQ(probe_matroska_video(aspect, ffprobe.prober()), (VideoProbe{720, 576, 1.0}));
  EXPECT_EQ(ffprobe.calls, 0);
}

TEST(ProbeMatroskaVideo, FfprobeStandsInForAllThreeValues) {
  TempDir dir;
  struct Case {
    const char* label;
    std::string bytes;
    MatroskaSkip reason;
  } cases[] = {
      {"no duration", mkv(ebml::info(std::nullopt), ebml::video_track(1, {320, 240, {}, {}, {}})),
       MatroskaSkip::NoDuration},
      {"audio only", mkv(ebml::info(1000.0), ebml::audio_track(1)), MatroskaSkip::NoVideoTrack},
      {"video without any size", mkv(ebml::info(1000.0), ebml::video_track(1, {})), MatroskaSkip::NoVideoTrack},
      {"damaged", ebml::header() + ebml::segment(ebml::element(ebml::kTracks, "")), MatroskaSkip::FailedToParse},
      {"not matroska at all", std::string(100, 'z'), MatroskaSkip::FailedToParse},
  };
  for (const auto& c : cases) {
    std::string path = dir.write("v.mkv", c.bytes);
    FakeFfprobe works{VideoProbe{800, 600, 42.5}};
    EXPECT_EQ(probe_matroska_video(path, works.prober()), (VideoProbe{800, 600, 42.5})) << c.label;
    EXPECT_EQ(works.calls, 1) << c.label;
    FakeFfprobe fails;
    auto result = probe_matroska_video(path, fails.prober());
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error(), c.reason) << c.label;
  }
  FakeFfprobe unused{VideoProbe{1, 1, 1}};
  auto missing = probe_matroska_video(dir.file("missing.mkv"), unused.prober());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), MatroskaSkip::CouldNotOpen);
  EXPECT_EQ(unused.calls, 0);
}

// ---- shows -----------------------------------------------------------------

std::string jpeg_bytes() { return "\xFF\xD8\xFF\xE0" + std::string(100, 'j') + "\xFF\xD9"; }
std::string valid_mkv() { return mkv(ebml::info(3000.0), ebml::video_track(1, {640, 480, {}, {}, {}})); }

struct Warnings {
  std::vector<std::string> lines;
  WarningSink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

FakeFfprobe no_ffprobe;

TEST(ReadShowFile, NameDateAndSizeOfAMatroskaVideo) {
  TempDir dir;
  std::string path = dir.write("Some Film (2001-05-03) {lang-en}.mkv", valid_mkv());
  Warnings warnings;
  auto show = read_show_file(path, "Some Film (2001-05-03) {lang-en}.mkv", warnings.sink(), no_ffprobe.prober());
  ASSERT_TRUE(show);
  EXPECT_EQ(show->mime_type, MimeType::Mkv);
  EXPECT_EQ(show->probe, (VideoProbe{640, 480, 3.0}));
  EXPECT_EQ(show->name.title, "Some Film");
  EXPECT_EQ(show->release_date, (ReleaseDate{ReleaseDate::FullDate{CalendarDate{2001, 5, 3}}}));
  EXPECT_FALSE(show->poster);
  EXPECT_TRUE(warnings.lines.empty());
}

TEST(ReadShowFile, SilentAndWarnedSkips) {
  TempDir dir;
  Warnings warnings;
  // No group in round brackets: nothing, whatever the content.
  std::string no_date = dir.write("Film.mkv", valid_mkv());
  EXPECT_FALSE(read_show_file(no_date, "Film.mkv", warnings.sink(), no_ffprobe.prober()));
  // Not a video by signature.
  std::string text = dir.write("Film (2001).mkv", std::string(100, 't'));
  EXPECT_FALSE(read_show_file(text, "Film (2001).mkv", warnings.sink(), no_ffprobe.prober()));
  // An MP4 whose boxes cannot be read.
  std::string bad_mp4 = dir.write("Clip (2001).mp4", std::string("\0\0\0\x20" "ftypisom", 12) + std::string(30, '\xFF'));
  EXPECT_FALSE(read_show_file(bad_mp4, "Clip (2001).mp4", warnings.sink(), no_ffprobe.prober()));
  EXPECT_TRUE(warnings.lines.empty());

  std::string bad_date = dir.write("Film (abc).mkv", valid_mkv());
  EXPECT_FALSE(read_show_file(bad_date, "Film (abc).mkv", warnings.sink(), no_ffprobe.prober()));
  std::string damaged = dir.write("Broken (2001).mkv", ebml::header() + ebml::segment("garbage"));
  EXPECT_FALSE(read_show_file(damaged, "Broken (2001).mkv", warnings.sink(), no_ffprobe.prober()));
  EXPECT_EQ(warnings.lines,
            (std::vector<std::string>{
                "[warning] Skipping '\"Film (abc).mkv\"': Failed to parse release date from 'abc'.\n",
                "[warning] Skipping '\"" + damaged +
                    "\"': file looks like a valid mkv file, but failed to be parsed.\n"}));
}

TEST(FindShowPosterFile, MatchesNameDateAndTheThumbnailTag) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> siblings;
    std::optional<std::string> poster;
  } cases[] = {
      {"jpeg thumbnail", {{"Film (2001) - thumbnail.jpg", jpeg_bytes()}}, "Film (2001) - thumbnail.jpg"},
      {"key-values play no part", {{"Film (2001) {lang-en} - thumbnail.png", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(30, 'p')}},
       "Film (2001) {lang-en} - thumbnail.png"},
      {"tag case counts", {{"Film (2001) - Thumbnail.jpg", jpeg_bytes()}}, std::nullopt},
      {"title case counts", {{"film (2001) - thumbnail.jpg", jpeg_bytes()}}, std::nullopt},
      {"other year", {{"Film (2002) - thumbnail.jpg", jpeg_bytes()}}, std::nullopt},
      {"first match is not an image", {{"Film (2001) - thumbnail.txt", std::string(100, 't')}}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string video = dir.write("Film (2001).mkv", valid_mkv());
    for (const auto& [name, bytes] : c.siblings) dir.write(name, bytes);
    auto poster = find_show_poster_file(video, "Film", "2001");
    ASSERT_EQ(poster.has_value(), c.poster.has_value()) << c.label;
    if (poster) {
      EXPECT_EQ(poster->file_name, *c.poster) << c.label;
      EXPECT_EQ(poster->os_file, dir.file(*c.poster)) << c.label;
    }
  }

  TempDir dir;
  std::filesystem::create_directory(dir.file("Film (2001) - thumbnail.jpg"));
  std::string video = dir.write("Film (2001).mkv", valid_mkv());
  EXPECT_FALSE(find_show_poster_file(video, "Film", "2001")) << "a folder is not a poster";
  EXPECT_FALSE(find_show_poster_file("Film (2001).mkv", "Film", "2001")) << "no folder";
  EXPECT_FALSE(find_show_poster_file(dir.file("gone/Film (2001).mkv"), "Film", "2001")) << "unlistable folder";
}

// ---- import results --------------------------------------------------------

ImportFileHandle handle_for(const TempDir& dir, const std::string& name) {
  return ImportFileHandle{dir.file(name), name, true};
}

TEST(TrackOptionsFromFile, TheTrackToCreateReferencesTheFileInPlace) {
  TempDir dir;
  dir.write("song.flac", testing::flac::header(44100, 66150, {"TITLE=S", "ALBUM=A", "ARTIST=R", "DATE=1999",
                                                              "TRACKNUMBER=3", "DISCNUMBER=2"}, 1000));
  auto handle = handle_for(dir, "song.flac");
  auto options = track_options_from_file(handle);
  ASSERT_TRUE(options);
  TrackCreateOptions expected;
  expected.track_title = "S";
  expected.album_title = "A";
  expected.artist_name = "R";
  expected.duration = Duration{1, 500'000'000};
  expected.audio_file = AnyFileHandle::System{handle};
  expected.track_number = 3;
  expected.disc_number = 2;
  expected.release_year = 1999;
  // The picture inside the file is not the album's cover.
  EXPECT_EQ(*options, expected);

  dir.write("film (2001).mkv", valid_mkv());
  EXPECT_FALSE(track_options_from_file(handle_for(dir, "film (2001).mkv")));
}

TEST(ShowOptionsFromFile, TheShowToCreateWithItsPosterAndMetadata) {
  TempDir dir;
  dir.write("Film (2001).mkv", valid_mkv());
  dir.write("Film (2001) - thumbnail.jpg", jpeg_bytes());
  auto handle = handle_for(dir, "Film (2001).mkv");
  Warnings warnings;
  auto options = show_options_from_file(handle, warnings.sink(), no_ffprobe.prober());
  ASSERT_TRUE(options);
  ShowBuildOptions expected;
  expected.mime_type = MimeType::Mkv;
  expected.resolution = Resolution{640, 480};
  expected.metadata = MovieMetadata{Movie{"Film", ReleaseDate::Year{2001}, 3.0}};
  expected.thumbnail_image_handle =
      ImageBuildOptions{MimeType::Jpeg, ImageOrientation::Vertical,
                        AnyFileHandle::System{handle_for(dir, "Film (2001) - thumbnail.jpg")}};
  expected.any_file_handle = AnyFileHandle::System{handle};
  EXPECT_EQ(*options, expected);
  EXPECT_TRUE(warnings.lines.empty());

  EXPECT_EQ(find_show_poster(handle.os_file, "Film", "2001"), expected.thumbnail_image_handle);
  EXPECT_FALSE(find_show_poster(handle.os_file, "Film", "2002"));
}

TEST(ImportMediaFile, AppendsOneRecordOfTheFilesKindOrNothing) {
  TempDir dir;
  dir.write("song.flac", testing::flac::header(44100, 44100, {"TITLE=S", "ALBUM=A", "ARTIST=R", "DATE=2001"}));
  dir.write("Film (2001).mkv", valid_mkv());
  dir.write("Film (soon).mkv", valid_mkv());
  dir.write("Broken (2001).mkv", ebml::header() + ebml::segment("garbage"));
  dir.write("tune.mp3", "ID3\x04" + std::string(200, '\0'));
  // A FLAC file named like a show is still only a track.
  dir.write("Tune (2001).flac", testing::flac::header(44100, 44100, {"TITLE=T", "ALBUM=A", "ARTIST=R", "DATE=2001"}));

  struct Case {
    const char* name;
    bool track;
    bool show;
    std::size_t warnings;
  } cases[] = {
      {"song.flac", true, false, 0},        {"Film (2001).mkv", false, true, 0}, {"Film (soon).mkv", false, false, 1},
      {"Broken (2001).mkv", false, false, 1}, {"tune.mp3", false, false, 0},       {"Tune (2001).flac", true, false, 0},
      {"missing.flac", false, false, 0},
  };
  for (const auto& c : cases) {
    ImportResults results;
    Warnings warnings;
    import_media_file(handle_for(dir, c.name), results, warnings.sink(), no_ffprobe.prober());
    ASSERT_EQ(results.size(), (c.track || c.show) ? 1u : 0u) << c.name;
    if (c.track) {
      EXPECT_NE(results[0]->as<TrackCreateOptions>(), nullptr) << c.name;
    }
    if (c.show) {
      EXPECT_NE(results[0]->as<ShowBuildOptions>(), nullptr) << c.name;
    }
    EXPECT_EQ(warnings.lines.size(), c.warnings) << c.name;
  }

  // Records are appended behind what the list already holds.
  ImportResults results;
  Warnings ignored;
  import_media_file(handle_for(dir, "song.flac"), results, ignored.sink(), no_ffprobe.prober());
  import_media_file(handle_for(dir, "Film (2001).mkv"), results, ignored.sink(), no_ffprobe.prober());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0]->as<TrackCreateOptions>(), nullptr);
  EXPECT_NE(results[1]->as<ShowBuildOptions>(), nullptr);
}

// ---- one walked file, read once ---------------------------------------------

std::string debug_of(const ImportResults& results) {
  std::string out;
  for (const auto& result : results) out += result->debug_print() + "\n";
  return out;
}

TEST(ScannedFile, GivesWhatTheSeparateReadsOfEachStepGive) {
  TempDir dir;
  using testing::flac::header;
  const std::vector<std::string> tags = {"TITLE=S", "ALBUM=A", "ARTIST=R", "DATE=2001"};
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      // Metadata past the first read: the probe reads on.
      {"long header.flac", header(44100, 44100, tags, 400'000) + std::string(50, 'a')},
      {"cover.flac", header(44100, 44100, tags, 3'000) + std::string(2'000, 'a')},
      {"no cover.flac", header(44100, 44100, tags) + std::string(10, 'a')},
      {"untagged.flac", header(44100, 44100, {"TITLE=S"})},
      {"cut short.flac", header(44100, 44100, tags, 3'000).substr(0, 1'000)},
      // Longer than the first read, so its tail is read apart.
      {"Long Film (2001).mkv", valid_mkv() + ebml::element(ebml::kVoid, std::string(300'000, '\0'))},
      {"Film (2001).mkv", valid_mkv()},
      {"Film (soon).mkv", valid_mkv()},
      {"Broken (2001).mkv", ebml::header() + ebml::segment("garbage")},
      {"photo.mp4", jpeg_bytes()},
      {"tiny.flac", "fLaC" + std::string(20, 'a')},
      {"tune.mp3", "ID3\x04" + std::string(200, '\0')},
  };
  // One buffer for every file, the largest first: nothing of an earlier
  // file may show through in a later one.
  Bytes buffer;
  for (const auto& c : cases) {
    ImportFileHandle handle = handle_for(dir, c.name);
    dir.write(c.name, c.bytes);
    auto scanned = ScannedFile::read(handle, buffer);
    ASSERT_TRUE(scanned) << c.name;
    auto type = scanned->mime_type();
    EXPECT_EQ(type, detect_mime_type(handle.os_file, c.name)) << c.name;

    ImportResults once, separately;
    Warnings warned_once, warned_separately;
    FakeFfprobe ffprobe_once, ffprobe_separately;
    scanned->import_into(once, type, warned_once.sink(), ffprobe_once.prober());
    import_media_file(handle, separately, warned_separately.sink(), ffprobe_separately.prober());
    EXPECT_EQ(debug_of(once), debug_of(separately)) << c.name;
    EXPECT_EQ(warned_once.lines, warned_separately.lines) << c.name;
    EXPECT_EQ(ffprobe_once.calls, ffprobe_separately.calls) << c.name;
    EXPECT_EQ(scanned->album_cover(), album_cover_from_file(handle)) << c.name;
  }
  EXPECT_FALSE(ScannedFile::read(handle_for(dir, "missing.flac"), buffer));
}

}  // namespace
}  // namespace quorvel
