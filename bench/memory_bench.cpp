// Resident memory of the real program after it has scanned a generated music
// library: `quorvel run -d <library>` of the end-to-end build (which reaches
// its server at localhost only), started with a stored token in a network
// namespace of its own with only loopback up, as the end-to-end tests run it.
// Once the scan has ended (the program then listens for Ctrl+C) and the
// process has been idle for a moment, VmRSS (idle) and VmHWM (peak) are read
// from /proc/<pid>/status; the same run on an empty library gives the part
// that does not grow with the library, and the difference per track is the
// per-track cost.
//
//   memory_bench [--build <e2e build folder, default build/e2e>] [--tracks N]
//                [--make-library-only <folder>]
//
// The library has the layout of the folder-scan benchmark: tagged FLAC files
// of a short stereo tone, ten per album, four albums per artist, every track
// carrying its album's JPEG cover. Needs ffmpeg and unshare(1) with network
// namespaces; the library is made under the temporary folder and removed at
// exit.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_processes.hpp"
#include "flac_library.hpp"
#include "platform/linux/process.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kTracksPerAlbum = 10;
constexpr int kAlbumsPerArtist = 4;

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "memory_bench: {}\n", why);
  std::exit(1);
}

using quorvel::bench::FlacParts;
using quorvel::bench::ffmpeg;
using quorvel::bench::read_whole;
using quorvel::bench::split_flac;
using quorvel::bench::tagged_flac;
using quorvel::bench::write_whole;

// A music library of `tracks` files under `folder`.
void make_library(const fs::path& folder, const fs::path& work, int tracks) {
  fs::create_directories(folder);
  if (!ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-f", "lavfi", "-i",
               "sine=frequency=660:sample_rate=44100", "-filter_complex", "amerge", "-t", "0.2",
               (work / "tone.flac").string()}) ||
      !ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64", "-frames:v", "1", (work / "cover.jpg").string()})) {
    fail("ffmpeg could not make the library");
  }
  FlacParts tone = split_flac(read_whole(work / "tone.flac"));
  std::string cover = read_whole(work / "cover.jpg");
  for (int n = 0; n < tracks; ++n) {
    int album = n / kTracksPerAlbum;
    int track = n % kTracksPerAlbum + 1;
    std::string artist = fmt::format("Artist {}", album / kAlbumsPerArtist);
    std::string title = fmt::format("Album {}", album);
    write_whole(folder / artist / title / fmt::format("{:02} Track {}.flac", track, track),
                tagged_flac(tone,
                            {"TITLE=" + fmt::format("Track {}", track), "ALBUM=" + title, "ARTIST=" + artist,
                             "DATE=2001", fmt::format("TRACKNUMBER={}", track)},
                            &cover));
  }
}

// The value in kB of one "Name:   value kB" line of /proc/<pid>/status.
std::optional<long> status_kb(pid_t pid, const std::string& name) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

// User and system clock ticks the process has used so far.
long cpu_ticks(pid_t pid) {
  std::string stat = read_whole(fmt::format("/proc/{}/stat", pid));
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

struct Measured {
  long idle_kb = 0;
  long peak_kb = 0;
  double scan_seconds = 0;
};

using quorvel::bench::spawn;
using quorvel::bench::wait_for;
using quorvel::bench::catches_sigint;

// The program's own process: unshare and sh exec into it, so it is the
// child itself once its command line names the program.
Measured measure(const fs::path& build, const fs::path& library, const fs::path& home) {
  fs::create_directories(home);
  pid_t token = spawn({(build / "tests" / "tools" / "store_token").string(), "memory-bench-token"}, home);
  if (wait_for(token) != 0) fail("store_token failed");
  const auto begin = std::chrono::steady_clock::now();
  pid_t child = spawn({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh",
                       (build / "quorvel").string(), "run", "-d", library.string()},
                      home);
  const std::string program = (build / "quorvel").string();
  auto is_program = [&] {
    std::error_code ignored;
    return fs::read_symlink(fmt::format("/proc/{}/exe", child), ignored) == fs::canonical(program, ignored);
  };
  while (!(is_program() && catches_sigint(child))) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) fail("the program ended before its scan was done");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Measured measured;
  measured.scan_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // Idle: no processor time used over a whole second.
  for (long before = cpu_ticks(child);;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long now = cpu_ticks(child);
    if (now == before) break;
    before = now;
  }
  measured.idle_kb = status_kb(child, "VmRSS").value_or(-1);
  measured.peak_kb = status_kb(child, "VmHWM").value_or(-1);
  ::kill(child, SIGINT);
  if (wait_for(child) != 0) fail("the program did not end cleanly on Ctrl+C");
  return measured;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path build = "build/e2e";
  int tracks = 30'000;
  std::optional<fs::path> make_only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--build") {
      build = argv[i + 1];
    } else if (option == "--tracks") {
      tracks = std::stoi(argv[i + 1]);
    } else if (option == "--make-library-only") {
      make_only = argv[i + 1];
    } else {
      fail("unknown option " + option);
    }
  }
  if (make_only) {
    // For measuring by hand: the library alone, kept.
    fs::create_directories(*make_only);
    make_library(*make_only / "library", *make_only, tracks);
    return 0;
  }
  build = fs::absolute(build);
  if (!fs::exists(build / "quorvel")) fail((build / "quorvel").string() + " is not built");

  char pattern[] = "/tmp/quorvel-memory-bench-XXXXXX";
  if (!::mkdtemp(pattern)) fail("no temporary folder");
  const fs::path root = pattern;
  make_library(root / "library", root, tracks);
  fs::create_directories(root / "empty");

  Measured empty = measure(build, root / "empty", root / "home-empty");
  Measured full = measure(build, root / "library", root / "home-full");
  std::error_code ignored;
  fs::remove_all(root, ignored);

  const double per_track = tracks > 0 ? static_cast<double>(full.idle_kb - empty.idle_kb) * 1024.0 / tracks : 0.0;
  const double peak_per_track =
      tracks > 0 ? static_cast<double>(full.peak_kb - empty.peak_kb) * 1024.0 / tracks : 0.0;
  fmt::print("library            idle VmRSS   peak VmHWM   start+scan\n");
  fmt::print("empty              {:7.1f} MB   {:7.1f} MB   {:6.2f} s\n", empty.idle_kb / 1024.0,
             empty.peak_kb / 1024.0, empty.scan_seconds);
  fmt::print("{:6} tracks      {:7.1f} MB   {:7.1f} MB   {:6.2f} s\n", tracks, full.idle_kb / 1024.0,
             full.peak_kb / 1024.0, full.scan_seconds);
  fmt::print("per track          {:7.0f} B    {:7.0f} B\n", per_track, peak_per_track);
  return 0;
}
