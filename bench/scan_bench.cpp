// The folder scan of a generated library, warm cache: 2,000 tagged FLAC
// files (200 albums by 50 artists, every track carrying its album's cover)
// and 200 videos (100 Matroska, 100 MP4, each in a folder of its own with a
// poster beside it); beside it, the cost of one `ffprobe` per file on the
// same files. Music libraries of 1,000 and 30,000 tracks laid out alike show
// how the time per file grows with the library (QUORVEL_SCAN_BENCH_TRACKS
// adds a size, e.g. 100000), each against the bare-walk floor: the same walk
// reading the first 64 KiB of every file and nothing else.
//
// Needs ffmpeg and ffprobe on PATH. The libraries are made once per run under
// the temporary folder and removed at exit. Run pinned to one core
// (`taskset -c 2 ./build-bench/bench/scan_bench`).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/pdb.hpp"
#include "db/sync.hpp"
#include "imports/manager.hpp"
#include "bench_processes.hpp"
#include "flac_library.hpp"
#include "platform/linux/process.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr int kArtists = 50;
constexpr int kAlbums = 200;
constexpr int kTracksPerAlbum = 10;
constexpr int kFilmsPerKind = 100;
// Every n-th file of the library is probed by ffprobe.
constexpr std::size_t kProbeSampleStep = 10;

using bench::bare_walk;
using bench::FlacParts;
using bench::FloorRun;
using bench::ffmpeg;
using bench::read_whole;
using bench::split_flac;
using bench::tagged_flac;
using bench::write_whole;

// The generated media: a 3 s stereo tone cut into its stream header and
// frames, a 64x64 JPEG cover, and a 2 s clip in both containers.
struct Sources {
  fs::path work;
  FlacParts tone;
  std::string cover;
  std::string error;

  explicit Sources(const fs::path& root) : work(root / "work") {
    fs::create_directories(work);
    if (!ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-f", "lavfi", "-i",
                 "sine=frequency=660:sample_rate=44100", "-filter_complex", "amerge", "-t", "3",
                 (work / "tone.flac").string()}) ||
        !ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64", "-frames:v", "1", (work / "cover.jpg").string()}) ||
        !ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
                 "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                 (work / "film.mkv").string()}) ||
        !ffmpeg({"-i", (work / "film.mkv").string(), "-c", "copy", (work / "film.mp4").string()})) {
      error = "ffmpeg could not make the library";
      return;
    }
    tone = split_flac(read_whole(work / "tone.flac"));
    cover = read_whole(work / "cover.jpg");
  }
};

fs::path temporary_root() {
  char pattern[] = "/tmp/quorvel-scan-bench-XXXXXX";
  if (!::mkdtemp(pattern)) fatal("no temporary folder");
  return pattern;
}

const fs::path& bench_root() {
  static const fs::path root = temporary_root();
  return root;
}

const Sources& sources() {
  static const Sources made(bench_root());
  return made;
}

struct Library {
  fs::path root;
  std::vector<std::string> files;
  std::size_t audio_files = 0;
  std::uint64_t bytes = 0;
  std::string error;

  // `tracks` FLAC files, ten to an album and four albums to an artist, then
  // `films` videos.
  Library(const std::string& name, int tracks, int films) : root(bench_root() / name) {
    const Sources& media = sources();
    if (!media.error.empty()) {
      error = media.error;
      return;
    }
    const int albums = (tracks + kTracksPerAlbum - 1) / kTracksPerAlbum;
    const int artists = std::max(1, albums * kArtists / kAlbums);
    for (int album = 0; album < albums; ++album) {
      std::string artist = fmt::format("Artist {}", album % artists);
      std::string title = fmt::format("Album {}", album);
      for (int track = 1; track <= kTracksPerAlbum && album * kTracksPerAlbum + track <= tracks; ++track) {
        fs::path file = root / "library" / "music" / artist / title / fmt::format("{:02} Track {}.flac", track, track);
        // Every track carries the cover, so whichever the walk meets first
        // gives its album one.
        write_whole(file, tagged_flac(media.tone,
                                      {"TITLE=" + fmt::format("Track {}", track), "ALBUM=" + title, "ARTIST=" + artist,
                                       "DATE=2001", fmt::format("TRACKNUMBER={}", track)},
                                      &media.cover));
        files.push_back(file.string());
      }
    }
    audio_files = files.size();
    for (int film = 0; film < films; ++film) {
      const char* extension = film % 2 == 0 ? "mkv" : "mp4";
      std::string name = fmt::format("Film {} (2001)", film);
      fs::path folder = root / "library" / "films" / name;
      fs::create_directories(folder);
      fs::copy_file(media.work / (std::string("film.") + extension), folder / (name + "." + extension));
      fs::copy_file(media.work / "cover.jpg", folder / (name + " - thumbnail.jpg"));
      files.push_back((folder / (name + "." + extension)).string());
    }
    for (const auto& file : files) bytes += fs::file_size(file);
  }

  ~Library() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  std::string music() const { return (root / "library" / "music").string(); }
  std::string whole() const { return (root / "library").string(); }
};

// Made before the libraries, so that it is destroyed after them.
struct RemoveRoot {
  RemoveRoot() { bench_root(); }
  ~RemoveRoot() {
    std::error_code ignored;
    fs::remove_all(bench_root(), ignored);
  }
};

const Library& library() {
  static RemoveRoot remove_at_exit;
  static Library made("mixed", kAlbums * kTracksPerAlbum, kFilmsPerKind * 2);
  return made;
}

// A music library of `tracks` files, made on first use and kept for the run.
const Library& music_library(int tracks) {
  static RemoveRoot remove_at_exit;
  static std::map<int, std::unique_ptr<Library>> made;
  auto& slot = made[tracks];
  if (!slot) slot = std::make_unique<Library>(fmt::format("music-{}", tracks), tracks, 0);
  return *slot;
}

// ---- the floor ---------------------------------------------------------------

// Wall-clock and CPU seconds of this thread: on a shared machine the wall
// clock also counts the time other processes held the core, the CPU time
// does not (nor the time spent waiting for the disk).
struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = thread_cpu_seconds();

  static double thread_cpu_seconds() {
    timespec now;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
  double wall_seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(); }
  double cpu_seconds() const { return thread_cpu_seconds() - cpu; }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Rates {
  double wall = 0;
  double cpu = 0;
};

// The floor's files per second on `folder`, by the wall clock and by CPU
// time: the medians of five walks after one that warms the cache.
Rates floor_files_per_second(const std::string& folder) {
  bare_walk(folder);
  std::vector<double> wall, cpu;
  for (int i = 0; i < 5; ++i) {
    Clock clock;
    FloorRun run = bare_walk(folder);
    wall.push_back(static_cast<double>(run.files) / clock.wall_seconds());
    cpu.push_back(static_cast<double>(run.files) / clock.cpu_seconds());
  }
  return {median(wall), median(cpu)};
}

// kB of the process's resident memory, or of its peak ("VmHWM").
double status_kb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtod(line.c_str() + field.size() + 1, nullptr);
    }
  }
  return 0;
}

// A first start on an empty data folder of its own, as a new installation.
struct FreshStorage {
  fs::path data;
  OpenedCatalogue opened;

  FreshStorage() {
    static std::atomic<int> counter{0};
    data = bench_root() / fmt::format("data-{}", counter++);
    fs::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    reset_type_id_registry_for_testing();
    opened = open_private_catalogue(fmt::format("scan_bench_{}", counter.load()));
    if (!start_storage(opened)) fatal("first start failed");
  }

  ~FreshStorage() {
    sqlite3_close_v2(opened.catalogue.connection);
    std::error_code ignored;
    fs::remove_all(data, ignored);
  }
};

// Each iteration scans into a fresh data folder; besides files per second it
// reports the time per file, the floor's files per second on the same folder
// and the share of the floor that the scan reaches, each by the wall clock
// and by CPU time.
void scan(benchmark::State& state, const Library& library, const std::string& folder, std::size_t expected_files) {
  if (!library.error.empty()) {
    state.SkipWithError(library.error.c_str());
    return;
  }
  const Rates floor = floor_files_per_second(folder);
  std::vector<double> times, cpu_times;
  double rss_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto storage = std::make_unique<FreshStorage>();
    MediaLibrary media;
    state.ResumeTiming();
    Clock clock;
    auto report = import_directories({folder}, storage->opened.catalogue.connection, media);
    times.push_back(clock.wall_seconds());
    cpu_times.push_back(clock.cpu_seconds());
    state.PauseTiming();
    if (!report || report->tracks_created + report->shows_created != expected_files || !report->failures.empty()) {
      state.SkipWithError("the scan did not import every file");
    }
    rss_kb = status_kb("VmRSS");
    storage.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * expected_files));
  const double scan_seconds = median(times);
  const double scan_cpu_seconds = median(cpu_times);
  const double files = static_cast<double>(expected_files);
  state.counters["us_per_file"] = scan_seconds / files * 1e6;
  state.counters["cpu_us_per_file"] = scan_cpu_seconds / files * 1e6;
  state.counters["floor_files_per_s"] = floor.wall;
  state.counters["floor_cpu_files_per_s"] = floor.cpu;
  state.counters["share_of_floor"] = files / scan_seconds / floor.wall;
  state.counters["cpu_share_of_floor"] = files / scan_cpu_seconds / floor.cpu;
  state.counters["rss_MB"] = rss_kb / 1024;
  state.counters["peak_MB"] = status_kb("VmHWM") / 1024;
}

void BM_ScanMusic(benchmark::State& state) { scan(state, library(), library().music(), library().audio_files); }

void BM_ScanWholeLibrary(benchmark::State& state) {
  scan(state, library(), library().whole(), library().files.size());
}

void BM_ScanTracks(benchmark::State& state) {
  const Library& music = music_library(static_cast<int>(state.range(0)));
  scan(state, music, music.music(), music.audio_files);
}

void BM_BareWalkFloor(benchmark::State& state) {
  const Library& music = music_library(static_cast<int>(state.range(0)));
  if (!music.error.empty()) {
    state.SkipWithError(music.error.c_str());
    return;
  }
  bare_walk(music.music());
  for (auto _ : state) {
    FloorRun run = bare_walk(music.music());
    if (run.files != music.audio_files) state.SkipWithError("the walk missed files");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * music.audio_files));
}

// What a media server pays that runs ffprobe on every file: one run per
// iteration, over a sample of the same files.
void BM_FfprobePerFile(benchmark::State& state) {
  if (!library().error.empty()) {
    state.SkipWithError(library().error.c_str());
    return;
  }
  std::vector<std::string> sample;
  for (std::size_t i = 0; i < library().files.size(); i += kProbeSampleStep) sample.push_back(library().files[i]);
  std::size_t next = 0;
  for (auto _ : state) {
    auto run = run_process("ffprobe", {"-v", "error", "-show_format", "-show_streams", "-of", "json",
                                       sample[next++ % sample.size()]});
    if (!run || !run->succeeded()) state.SkipWithError("ffprobe failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The library sizes of the growth figures: 1,000 and 30,000 tracks, and
// whatever QUORVEL_SCAN_BENCH_TRACKS adds.
void track_counts(benchmark::internal::Benchmark* b) {
  b->Arg(1'000)->Arg(30'000);
  if (const char* extra = std::getenv("QUORVEL_SCAN_BENCH_TRACKS")) {
    if (int tracks = std::atoi(extra); tracks > 0) b->Arg(tracks);
  }
}

// One core only, as the figures assume: the context names the cores allowed.
const bool kAffinityNoted = [] {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  benchmark::AddCustomContext("cores_allowed", std::to_string(cores));
  return true;
}();

BENCHMARK(BM_ScanMusic)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ScanWholeLibrary)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BareWalkFloor)->Apply(track_counts)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ScanTracks)->Apply(track_counts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FfprobePerFile)->Unit(benchmark::kMillisecond)->Iterations(220)->UseRealTime();

}  // namespace
}  // namespace quorvel
