// What serving a segment to another device costs beyond ffmpeg itself: an
// audio segment (10 s cut by stream copy from a 30 s FLAC) and a video
// segment (2 s of a 320x240 Matroska clip transcoded with libx264) through
// the peer services (catalogue look-ups, the blocking pool, the limit on
// concurrent runs), against the bare ffmpeg command with the same arguments.
//
// Needs ffmpeg on PATH. The media and the data folder are made once per run
// under the temporary folder and removed at exit.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app/app.hpp"
#include "app/manager/wrtc/media_service.hpp"
#include "db/sync.hpp"
#include "imports/create.hpp"
#include "platform/linux/process.hpp"
#include "platform/linux/runtime.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

bool ffmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
  auto run = run_process("ffmpeg", arguments);
  return run && run->succeeded();
}

AnyFileHandle local(const std::string& path) {
  return AnyFileHandle::System{ImportFileHandle{path, fs::path(path).filename().string(), true}};
}

struct Library {
  fs::path root;
  std::string flac;
  std::string mkv;
  std::unique_ptr<App> app;
  ContentId track = 0;
  ContentId show = 0;
  Runtime runtime{2};
  VideoEncoderPreference software;

  Library() {
    char templ[] = "/tmp/quorvel-segment-bench-XXXXXX";
    root = ::mkdtemp(templ);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    flac = (root / "tone.flac").string();
    mkv = (root / "clip.mkv").string();
    if (!ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "30", flac}) ||
        !ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
                 "-t", "10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", mkv})) {
      fatal("ffmpeg could not make the media");
    }
    OpenedCatalogue opened = open_private_catalogue("segment_bench");
    if (!start_storage(opened)) fatal("the catalogue could not start");
    sqlite3* db = opened.catalogue.connection;

    TrackCreateOptions track_options;
    track_options.track_title = "Tone";
    track_options.album_title = "Album";
    track_options.artist_name = "Artist";
    track_options.duration = Duration{30, 0};
    track_options.audio_file = local(flac);
    auto created_track = create_track(track_options, db);
    if (!created_track) fatal("no track");
    track = make_content_id(200, created_track->id);

    ShowBuildOptions show_options;
    show_options.mime_type = MimeType::Mkv;
    show_options.resolution = {320, 240};
    show_options.metadata = MovieMetadata{Movie{"Clip", ReleaseDate::Year{2020}, 10}};
    show_options.thumbnail_image_handle =
        ImageBuildOptions{MimeType::Jpeg, ImageOrientation::Vertical, AnyFileHandle::Blob{Bytes{0xFF, 0xD8}}};
    show_options.any_file_handle = local(mkv);
    auto created_show = create_show(show_options, db);
    if (!created_show) fatal("no show");
    show = make_content_id(300, created_show->id);

    app = std::make_unique<App>(opened.catalogue, "bench", std::nullopt);
    // This machine has no hardware encoder: measure the steady state.
    software.fall_back_to_software();
  }
  ~Library() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Library& library() {
  static Library lib;
  return lib;
}

const PeerRequest::AudioSegment kAudio{0, 5.0, 10.0};
const PeerRequest::VideoSegment kVideo{0, 1, 320, 240, 23, 2, 2};

void BM_AudioSegmentService(benchmark::State& state) {
  Library& lib = library();
  PeerRequest::AudioSegment request = kAudio;
  request.content_id = lib.track;
  for (auto _ : state) {
    auto answer = lib.runtime.block_on(serve_audio_segment(*lib.app, request));
    if (!answer) state.SkipWithError("no segment");
    benchmark::DoNotOptimize(answer);
  }
}

void BM_AudioSegmentBareFfmpeg(benchmark::State& state) {
  Library& lib = library();
  auto arguments = audio_cut_arguments(lib.flac, "flac", {5, 0}, {15, 0});
  for (auto _ : state) {
    auto run = run_process("ffmpeg", arguments);
    if (!run || !run->succeeded()) state.SkipWithError("ffmpeg failed");
    benchmark::DoNotOptimize(run);
  }
}

void BM_VideoSegmentService(benchmark::State& state) {
  Library& lib = library();
  PeerRequest::VideoSegment request = kVideo;
  request.content_id = lib.show;
  for (auto _ : state) {
    auto answer = lib.runtime.block_on(serve_video_segment(*lib.app, request, lib.software));
    if (!answer.segment.bytes) state.SkipWithError("no segment");
    benchmark::DoNotOptimize(answer);
  }
}

void BM_VideoSegmentBareFfmpeg(benchmark::State& state) {
  Library& lib = library();
  VideoSegmentParams params{lib.mkv, kVideo.start_seconds, kVideo.duration_seconds, kVideo.width,
                            kVideo.height, kVideo.quality, VideoEncoder::Software};
  auto arguments = transcode_arguments(params);
  for (auto _ : state) {
    auto run = run_process("ffmpeg", arguments);
    if (!run || !run->succeeded()) state.SkipWithError("ffmpeg failed");
    benchmark::DoNotOptimize(run);
  }
}

BENCHMARK(BM_AudioSegmentBareFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(3);
BENCHMARK(BM_AudioSegmentService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(3);
BENCHMARK(BM_VideoSegmentBareFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
BENCHMARK(BM_VideoSegmentService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);

}  // namespace
}  // namespace quorvel
