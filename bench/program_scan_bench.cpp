// The folder scan end to end: the real program, `quorvel run -d <library>` of
// the end-to-end build on a fresh data folder with a stored token, in a
// network namespace of its own with only loopback up, pinned to one core,
// from its start until it listens for Ctrl+C (the scan has then ended and
// its lists and head are stored). The same start on an empty folder is taken
// off, which leaves the scan. Beside it, in the same run and on the same
// core, the bare-walk floor: list every folder, examine every entry and read
// the first 64 KiB of every media file.
//
//   program_scan_bench [--build <e2e build folder, default build/e2e>]
//                      [--core N, default 2] [--runs R, default 5]
//                      [--tracks N]... (default 1000 and 10000)
//
// The libraries are made by `memory_bench --make-library-only` (tagged FLAC
// files, ten per album, every track carrying its album's cover) under the
// temporary folder and removed at exit. Needs ffmpeg, unshare(1), taskset(1).

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_processes.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "program_scan_bench: {}\n", why);
  std::exit(1);
}

using quorvel::bench::spawn;
using quorvel::bench::wait_for;
using quorvel::bench::catches_sigint;

// Seconds from the start of the command until the program listens for
// Ctrl+C; then it is stopped.
double start_and_scan(const fs::path& build, const fs::path& folder, const fs::path& home, int core) {
  std::error_code ignored;
  fs::remove_all(home, ignored);
  fs::create_directories(home);
  if (wait_for(spawn({(build / "tests" / "tools" / "store_token").string(), "scan-bench-token"}, home)) != 0) {
    fail("store_token failed");
  }
  const fs::path program = fs::canonical(build / "quorvel");
  const auto begin = Clock::now();
  pid_t child = spawn({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh", "taskset", "-c",
                       std::to_string(core), program.string(), "run", "-d", folder.string()},
                      home);
  for (;;) {
    if (fs::read_symlink(fmt::format("/proc/{}/exe", child), ignored) == program && catches_sigint(child)) break;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) fail("the program ended before its scan was done");
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  ::kill(child, SIGINT);
  if (wait_for(child) != 0) fail("the program did not end cleanly on Ctrl+C");
  return seconds;
}

double floor_seconds(const fs::path& folder, std::size_t expected) {
  const auto begin = Clock::now();
  if (quorvel::bench::bare_walk(folder.string()).files != expected) fail("the floor's walk missed files");
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path build = "build/e2e";
  int core = 2;
  int runs = 5;
  std::vector<int> sizes;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--build") {
      build = argv[i + 1];
    } else if (option == "--core") {
      core = std::stoi(argv[i + 1]);
    } else if (option == "--runs") {
      runs = std::stoi(argv[i + 1]);
    } else if (option == "--tracks") {
      sizes.push_back(std::stoi(argv[i + 1]));
    } else {
      fail("unknown option " + option);
    }
  }
  if (sizes.empty()) sizes = {1'000, 10'000};
  build = fs::absolute(build);
  if (!fs::exists(build / "quorvel")) fail((build / "quorvel").string() + " is not built");
  const fs::path memory_bench = fs::canonical("/proc/self/exe").parent_path() / "memory_bench";
  if (!fs::exists(memory_bench)) fail(memory_bench.string() + " is not built");

  // The floor runs on the program's core too.
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) fail("cannot pin to the core");

  char pattern[] = "/tmp/quorvel-program-scan-bench-XXXXXX";
  if (!::mkdtemp(pattern)) fail("no temporary folder");
  const fs::path root = pattern;
  fs::create_directories(root / "empty");

  fmt::print("{:>7} {:>12} {:>12} {:>12} {:>10} {:>12} {:>8} {:>9}\n", "tracks", "start+scan", "start", "scan",
             "files/s", "floor/s", "share", "us/file");
  double first_per_file = 0;
  for (int tracks : sizes) {
    const fs::path made = root / fmt::format("music-{}", tracks);
    if (wait_for(spawn({memory_bench.string(), "--tracks", std::to_string(tracks), "--make-library-only",
                        made.string()},
                       root)) != 0) {
      fail("the library could not be made");
    }
    const fs::path library = made / "library";
    floor_seconds(library, static_cast<std::size_t>(tracks));  // warms the cache
    std::vector<double> whole, start, floors;
    for (int run = 0; run < runs; ++run) {
      start.push_back(start_and_scan(build, root / "empty", root / "home", core));
      whole.push_back(start_and_scan(build, library, root / "home", core));
      floors.push_back(floor_seconds(library, static_cast<std::size_t>(tracks)));
    }
    const double scan = median(whole) - median(start);
    const double files_per_second = tracks / scan;
    const double floor_per_second = tracks / median(floors);
    const double per_file = scan / tracks * 1e6;
    if (first_per_file == 0) first_per_file = per_file;
    fmt::print("{:>7} {:>10.3f} s {:>10.3f} s {:>10.3f} s {:>10.0f} {:>12.0f} {:>8.3f} {:>9.1f}", tracks,
               median(whole), median(start), scan, files_per_second, floor_per_second,
               files_per_second / floor_per_second, per_file);
    fmt::print("  growth {:.2f}\n", per_file / first_per_file);
    std::error_code ignored;
    fs::remove_all(made, ignored);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
