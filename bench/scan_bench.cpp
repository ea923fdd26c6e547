// The folder scan of a generated library, warm cache: 2,000 tagged FLAC
// files (200 albums by 50 artists, one cover per album) and 200 videos (100
// Matroska, 100 MP4, each in a folder of its own with a poster beside it);
// beside it, the cost of one `ffprobe` per file on the same files.
//
// Needs ffmpeg and ffprobe on PATH. The library is made once per run under
// the temporary folder and removed at exit.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/pdb.hpp"
#include "db/sync.hpp"
#include "imports/manager.hpp"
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

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_whole(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool ffmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
  auto run = run_process("ffmpeg", arguments);
  return run && run->succeeded();
}

std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

std::string metadata_block(int type, const std::string& body, bool last) {
  return std::string(1, static_cast<char>((last ? 0x80 : 0) | type)) + be(body.size(), 3) + body;
}

// A FLAC stream cut into its STREAMINFO body and its audio frames, so that
// each generated file gets metadata blocks of its own around the same audio.
struct FlacParts {
  std::string stream_info;
  std::string frames;
};

FlacParts split_flac(const std::string& file) {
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

std::string tagged_flac(const FlacParts& parts, const std::vector<std::string>& tags, const std::string* cover) {
  std::string comments = le32(6) + "vendor" + le32(static_cast<std::uint32_t>(tags.size()));
  for (const auto& tag : tags) comments += le32(static_cast<std::uint32_t>(tag.size())) + tag;
  std::string out = "fLaC" + metadata_block(0, parts.stream_info, false);
  if (cover) {
    std::string picture = be(3, 4) + be(10, 4) + "image/jpeg" + be(0, 4) + be(64, 4) + be(64, 4) + be(24, 4) +
                          be(0, 4) + be(cover->size(), 4) + *cover;
    out += metadata_block(6, picture, false);
  }
  out += metadata_block(4, comments, true);
  return out + parts.frames;
}

struct Library {
  fs::path root;
  std::vector<std::string> files;
  std::size_t audio_files = 0;
  std::uint64_t bytes = 0;
  std::string error;

  Library() {
    char pattern[] = "/tmp/quorvel-scan-bench-XXXXXX";
    if (!::mkdtemp(pattern)) fatal("no temporary folder");
    root = pattern;
    fs::path work = root / "work";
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
    FlacParts tone = split_flac(read_whole(work / "tone.flac"));
    std::string cover = read_whole(work / "cover.jpg");
    for (int album = 0; album < kAlbums; ++album) {
      std::string artist = fmt::format("Artist {}", album % kArtists);
      std::string title = fmt::format("Album {}", album);
      for (int track = 1; track <= kTracksPerAlbum; ++track) {
        fs::path file = root / "library" / "music" / artist / title / fmt::format("{:02} Track {}.flac", track, track);
        write_whole(file, tagged_flac(tone,
                                      {"TITLE=" + fmt::format("Track {}", track), "ALBUM=" + title, "ARTIST=" + artist,
                                       "DATE=2001", fmt::format("TRACKNUMBER={}", track)},
                                      track == 1 ? &cover : nullptr));
        files.push_back(file.string());
      }
    }
    audio_files = files.size();
    for (int film = 0; film < kFilmsPerKind * 2; ++film) {
      const char* extension = film % 2 == 0 ? "mkv" : "mp4";
      std::string name = fmt::format("Film {} (2001)", film);
      fs::path folder = root / "library" / "films" / name;
      fs::create_directories(folder);
      fs::copy_file(work / (std::string("film.") + extension), folder / (name + "." + extension));
      fs::copy_file(work / "cover.jpg", folder / (name + " - thumbnail.jpg"));
      files.push_back((folder / (name + "." + extension)).string());
    }
    for (const auto& file : files) bytes += fs::file_size(file);
  }

  ~Library() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

const Library& library() {
  static Library made;
  return made;
}

// A first start on an empty data folder of its own, as a new installation.
struct FreshStorage {
  fs::path data;
  OpenedCatalogue opened;

  FreshStorage() {
    static std::atomic<int> counter{0};
    data = library().root / fmt::format("data-{}", counter++);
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

void scan(benchmark::State& state, const std::string& folder, std::size_t expected_files) {
  if (!library().error.empty()) {
    state.SkipWithError(library().error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto storage = std::make_unique<FreshStorage>();
    MediaLibrary media;
    state.ResumeTiming();
    auto report = import_directories({folder}, storage->opened.catalogue.connection, media);
    state.PauseTiming();
    if (!report || report->tracks_created + report->shows_created != expected_files || !report->failures.empty()) {
      state.SkipWithError("the scan did not import every file");
    }
    storage.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * expected_files));
}

void BM_ScanMusic(benchmark::State& state) {
  scan(state, (library().root / "library" / "music").string(), library().audio_files);
}

void BM_ScanWholeLibrary(benchmark::State& state) {
  scan(state, (library().root / "library").string(), library().files.size());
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

BENCHMARK(BM_ScanMusic)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ScanWholeLibrary)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FfprobePerFile)->Unit(benchmark::kMillisecond)->Iterations(220)->UseRealTime();

}  // namespace
}  // namespace quorvel
