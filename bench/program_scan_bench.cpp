// The folder scan end to end: the real program, `quorvel run -d <library>` of
// the end-to-end build on a fresh data folder with a stored token, in a
// network namespace of its own with only loopback up, pinned to one core,
// from its start until it listens for Ctrl+C (the scan has then ended and
// its lists and head are stored). The same start on an empty folder is taken
// off, which leaves the scan. Beside it, in the same run and on the same
// core, the bare-walk floor: list every folder, examine every entry and read
// the first 64 KiB of every media file. Each figure is given by the wall
// clock and by processor time: the machine is shared, and the wall clock also
// counts the time others held the core (and the time spent on the disk). The
// benchmark itself waits for the program on another core.
//
//   program_scan_bench [--build <e2e build folder>]... (default build/e2e)
//                      [--core N, default 2] [--runs R, default 5]
//                      [--tracks N]... (default 1000 and 10000)
//
// Several builds (a change and the code before it) are measured in turn
// within each run, so that they meet the same load.
//
// The libraries are made by `memory_bench --make-library-only` (tagged FLAC
// files, ten per album, every track carrying its album's cover) under the
// temporary folder and removed at exit. Needs ffmpeg, unshare(1), taskset(1).

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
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

struct Timed {
  double wall = 0;
  double cpu = 0;
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// From the start of the command until the program listens for Ctrl+C, by
// the wall clock; and the processor time of the whole process (all its
// threads, and the shell steps that exec into it) until it has ended on the
// Ctrl+C sent then.
//
// Each start gets a home of its own, removed only at the end: on a file
// system without a journal, ext4 does not give out again for half a minute
// the inodes of files just removed, and it looks past each of them for every
// file it creates, so removing one run's data folder before the next made
// that run's every block file slower to create (a quarter of the scan's
// processor time in a run of ten starts), a cost that a first scan never
// meets.
Timed start_and_scan(const fs::path& build, const fs::path& folder, const fs::path& homes, int core) {
  static int starts = 0;
  const fs::path home = homes / fmt::format("home-{}", ++starts);
  std::error_code ignored;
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
  Timed timed;
  timed.wall = std::chrono::duration<double>(Clock::now() - begin).count();
  ::kill(child, SIGINT);
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("the program did not end cleanly on Ctrl+C");
  }
  timed.cpu = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  return timed;
}

double thread_cpu_seconds() {
  timespec now;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Timed floor_seconds(const fs::path& folder, std::size_t expected) {
  const auto begin = Clock::now();
  const double cpu = thread_cpu_seconds();
  if (quorvel::bench::bare_walk(folder.string()).files != expected) fail("the floor's walk missed files");
  return {std::chrono::duration<double>(Clock::now() - begin).count(), thread_cpu_seconds() - cpu};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> builds;
  int core = 2;
  int runs = 5;
  std::vector<int> sizes;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--build") {
      builds.push_back(fs::absolute(argv[i + 1]));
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
  if (builds.empty()) builds.push_back(fs::absolute("build/e2e"));
  for (const fs::path& build : builds) {
    if (!fs::exists(build / "quorvel")) fail((build / "quorvel").string() + " is not built");
  }
  const fs::path memory_bench = fs::canonical("/proc/self/exe").parent_path() / "memory_bench";
  if (!fs::exists(memory_bench)) fail(memory_bench.string() + " is not built");

  // The floor runs on the program's core; the benchmark waits for the
  // program on another core, so that its polling does not take the core from
  // the program it times.
  const int other_core = core == 0 ? 1 : 0;
  auto pin_to = [](int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) fail("cannot pin to a core");
  };

  char pattern[] = "/tmp/quorvel-program-scan-bench-XXXXXX";
  if (!::mkdtemp(pattern)) fail("no temporary folder");
  const fs::path root = pattern;
  fs::create_directories(root / "empty");

  fmt::print("{:>7} | {:>10} {:>8} {:>8} {:>9} {:>9} {:>6} {:>7} | {:>8} {:>8} {:>9} {:>6} {:>7} | build\n",
             "tracks", "start+scan", "start", "scan", "files/s", "floor/s", "share", "growth", "cpu scan",
             "cpu/file", "floor/s", "share", "growth");
  std::vector<double> first_per_file(builds.size(), 0), first_cpu_per_file(builds.size(), 0);
  for (int tracks : sizes) {
    const fs::path made = root / fmt::format("music-{}", tracks);
    if (wait_for(spawn({memory_bench.string(), "--tracks", std::to_string(tracks), "--make-library-only",
                        made.string()},
                       root)) != 0) {
      fail("the library could not be made");
    }
    const fs::path library = made / "library";
    const auto files = static_cast<std::size_t>(tracks);
    // Everything waiting to be written back is written now, the library just
    // made included, so that every start meets the same settled disk: the
    // program syncs a large scan's files with one pass over the whole file
    // system only while little else waits to be written (on this machine
    // written data may wait ten minutes, and a build leaves gigabytes).
    ::sync();
    pin_to(core);
    floor_seconds(library, files);  // warms the cache
    struct Series {
      std::vector<double> whole, start, whole_cpu, start_cpu;
    };
    std::vector<Series> series(builds.size());
    std::vector<double> floors, floors_cpu;
    for (int run = 0; run < runs; ++run) {
      pin_to(other_core);
      for (std::size_t b = 0; b < builds.size(); ++b) {
        Timed empty = start_and_scan(builds[b], root / "empty", root, core);
        Timed scanned = start_and_scan(builds[b], library, root, core);
        series[b].start.push_back(empty.wall);
        series[b].start_cpu.push_back(empty.cpu);
        series[b].whole.push_back(scanned.wall);
        series[b].whole_cpu.push_back(scanned.cpu);
      }
      pin_to(core);
      Timed walked = floor_seconds(library, files);
      floors.push_back(walked.wall);
      floors_cpu.push_back(walked.cpu);
    }
    const double floor_per_second = tracks / median(floors);
    const double floor_cpu_per_second = tracks / median(floors_cpu);
    for (std::size_t b = 0; b < builds.size(); ++b) {
      const Series& run = series[b];
      const double scan = median(run.whole) - median(run.start);
      const double scan_cpu = median(run.whole_cpu) - median(run.start_cpu);
      const double per_file = scan / tracks * 1e6;
      const double cpu_per_file = scan_cpu / tracks * 1e6;
      if (first_per_file[b] == 0) {
        first_per_file[b] = per_file;
        first_cpu_per_file[b] = cpu_per_file;
      }
      const double files_per_second = tracks / scan;
      fmt::print("{:>7} | {:>8.3f} s {:>6.3f} s {:>6.3f} s {:>9.0f} {:>9.0f} {:>6.3f} {:>7.2f} | {:>6.3f} s {:>5.1f} us "
                 "{:>9.0f} {:>6.3f} {:>7.2f} | {}\n",
                 tracks, median(run.whole), median(run.start), scan, files_per_second, floor_per_second,
                 files_per_second / floor_per_second, per_file / first_per_file[b], scan_cpu, cpu_per_file,
                 floor_cpu_per_second, (tracks / scan_cpu) / floor_cpu_per_second, cpu_per_file / first_cpu_per_file[b],
                 builds[b].string());
    }
    std::error_code ignored;
    fs::remove_all(made, ignored);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
