// The storage start-up (open the catalogue, set the type registry, load every
// stored list) of a data folder holding 100,000 tracks on 10,000 albums by
// 5,000 artists, and 2,000 shows, with their audio, video and image blocks;
// beside it, the floor that SQLite itself sets for the same work: the same
// schema opened with the same options, and the same rows inserted in one
// transaction through statements compiled once per table.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "db/media_statements.hpp"
#include "db/pdb.hpp"
#include "db/sync.hpp"
#include "platform/shared/fatal.hpp"
#include "storage/block.hpp"

namespace quorvel {
namespace {

constexpr std::uint32_t kArtists = 5'000;
constexpr std::uint32_t kAlbums = 10'000;
constexpr std::uint32_t kTracks = 100'000;
constexpr std::uint32_t kShows = 2'000;

OpenedCatalogue fresh_catalogue() {
  static std::atomic<int> counter{0};
  return open_private_catalogue("startup_bench_" + std::to_string(counter++));
}

std::uint32_t reference(sqlite3* db, const std::string& path) {
  auto block = store_content_block(db, AnyFileHandle::System{ImportFileHandle{path, path, true}});
  if (!block) fatal(block.error().message);
  return block->id;
}

template <class T>
void check(const std::expected<void, T>& result) {
  if (!result) fatal("the library could not be built");
}

// Builds the library through the storage itself, as scans would, and leaves
// it persisted with its head file in the data folder.
void build_library() {
  OpenedCatalogue opened = fresh_catalogue();
  sqlite3* db = opened.catalogue.connection;
  if (!start_storage(opened)) fatal("first start failed");
  execute_fixed_statement(db, "BEGIN;");
  for (std::uint32_t id = 0; id < kArtists; ++id) check(insert_music_artist_row(db, Artist{id, "Artist " + std::to_string(id)}));
  for (std::uint32_t id = 0; id < kAlbums; ++id) {
    std::uint32_t cover = reference(db, "/music/album " + std::to_string(id) + "/cover.jpg");
    check(insert_image_row(db, Image{id, cover, MimeType::Jpeg, ImageOrientation::Horizontal}));
    check(insert_music_album_row(db, Album{id, "Album " + std::to_string(id), static_cast<std::int32_t>(id),
                                           static_cast<std::int32_t>(id % kArtists), 2001, std::nullopt}));
  }
  for (std::uint32_t id = 0; id < kTracks; ++id) {
    std::uint32_t album = id % kAlbums;
    std::uint32_t audio =
        reference(db, "/music/album " + std::to_string(album) + "/" + std::to_string(id) + " Track.flac");
    check(insert_music_track_row(db, Track{id, "Track " + std::to_string(id), static_cast<std::int32_t>(album),
                                           static_cast<std::int32_t>(album % kArtists), audio,
                                           Duration{200 + id % 100, 500'000'000},
                                           static_cast<std::uint16_t>(id / kAlbums + 1), 1}));
  }
  for (std::uint32_t id = 0; id < kShows; ++id) {
    std::string title = "Film " + std::to_string(id);
    std::uint32_t film = reference(db, "/films/" + title + " (2001).mkv");
    std::uint32_t poster = reference(db, "/films/" + title + " (2001).jpg");
    check(insert_video_row(db, Video{id, film, MimeType::Mkv, Resolution{1920, 1080}}));
    check(insert_image_row(db, Image{kAlbums + id, poster, MimeType::Jpeg, ImageOrientation::Horizontal}));
    check(insert_show_row(db, Show{id, title, id, MovieMetadata{Movie{title, ReleaseDate::Year{2001}, 5400.0}},
                                   kAlbums + id}));
  }
  execute_fixed_statement(db, "COMMIT;");
  for (auto persist : {persist_all_music_artists, persist_all_music_albums, persist_all_music_tracks,
                       persist_all_shows, persist_all_videos, persist_all_images}) {
    check(persist(db));
  }
  check(write_head_block_index(db));
  sqlite3_close_v2(db);
}

// One column value as SQLite hands it back, kept to be bound again.
using Cell = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

struct TableRows {
  std::string name;
  int columns = 0;
  std::vector<Cell> cells;  // row after row
};

// Every table of the catalogue, in the order the start-up fills them.
constexpr const char* kTables[] = {"blocks",       "keys",   "images",       "videos",
                                   "music_artists", "music_albums", "music_albums_discs", "music_tracks",
                                   "photos",       "photo_albums", "photo_album_entry", "shows"};

// The rows a start-up leaves in the catalogue, read back table by table.
std::vector<TableRows> catalogue_rows(sqlite3* db) {
  std::vector<TableRows> tables;
  for (const char* name : kTables) {
    TableRows table{name, 0, {}};
    sqlite3_stmt* select = nullptr;
    std::string text = std::string("SELECT * FROM ") + name + ";";
    if (sqlite3_prepare_v2(db, text.c_str(), -1, &select, nullptr) != SQLITE_OK) fatal("cannot list a table");
    table.columns = sqlite3_column_count(select);
    while (sqlite3_step(select) == SQLITE_ROW) {
      for (int c = 0; c < table.columns; ++c) {
        switch (sqlite3_column_type(select, c)) {
          case SQLITE_INTEGER: table.cells.emplace_back(std::int64_t{sqlite3_column_int64(select, c)}); break;
          case SQLITE_FLOAT: table.cells.emplace_back(sqlite3_column_double(select, c)); break;
          case SQLITE_TEXT:
            table.cells.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, c)),
                                                 static_cast<std::size_t>(sqlite3_column_bytes(select, c))));
            break;
          case SQLITE_BLOB: {
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(select, c));
            table.cells.emplace_back(std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(select, c)));
            break;
          }
          default: table.cells.emplace_back(std::monostate{}); break;
        }
      }
    }
    sqlite3_finalize(select);
    tables.push_back(std::move(table));
  }
  return tables;
}

void bind_cell(sqlite3_stmt* statement, int index, const Cell& cell) {
  struct Binder {
    sqlite3_stmt* s;
    int i;
    int operator()(std::monostate) const { return sqlite3_bind_null(s, i); }
    int operator()(std::int64_t v) const { return sqlite3_bind_int64(s, i, v); }
    int operator()(double v) const { return sqlite3_bind_double(s, i, v); }
    int operator()(const std::string& v) const {
      return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    }
    int operator()(const std::vector<std::uint8_t>& v) const {
      static const std::uint8_t none = 0;
      return sqlite3_bind_blob(s, i, v.empty() ? &none : v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    }
  };
  if (std::visit(Binder{statement, index}, cell) != SQLITE_OK) fatal("cannot bind a floor value");
}

// The SQLite floor of a start-up: a fresh catalogue with the same schema and
// options, and every row inserted in one transaction, one compiled statement
// per table.
void insert_floor(const std::vector<TableRows>& tables) {
  OpenedCatalogue opened = fresh_catalogue();
  sqlite3* db = opened.catalogue.connection;
  if (sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) fatal("floor: no transaction");
  for (const TableRows& table : tables) {
    if (table.cells.empty()) continue;
    std::string text = "INSERT INTO " + table.name + " VALUES (";
    for (int c = 0; c < table.columns; ++c) text += c == 0 ? "?" : ", ?";
    text += ");";
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, text.c_str(), -1, &insert, nullptr) != SQLITE_OK) fatal("floor: cannot compile");
    for (std::size_t at = 0; at < table.cells.size(); at += static_cast<std::size_t>(table.columns)) {
      for (int c = 0; c < table.columns; ++c) bind_cell(insert, c + 1, table.cells[at + static_cast<std::size_t>(c)]);
      if (sqlite3_step(insert) != SQLITE_DONE) fatal("floor: a row was refused");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }
  if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) fatal("floor: no commit");
  sqlite3_close_v2(db);
}

// The rows of one start-up of the library, for the floor to insert.
std::vector<TableRows> started_rows() {
  reset_type_id_registry_for_testing();
  OpenedCatalogue opened = fresh_catalogue();
  if (auto started = start_storage(opened); !started) fatal(started.error().message);
  std::vector<TableRows> rows = catalogue_rows(opened.catalogue.connection);
  sqlite3_close_v2(opened.catalogue.connection);
  return rows;
}

class Library {
 public:
  Library() {
    char templ[] = "/tmp/quorvel-startup-bench-XXXXXX";
    root_ = ::mkdtemp(templ);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    build_library();
    rows_ = started_rows();
  }
  ~Library() { std::filesystem::remove_all(root_); }

  const std::vector<TableRows>& rows() const { return rows_; }

 private:
  std::filesystem::path root_;
  std::vector<TableRows> rows_;
};

Library& library() {
  static Library library;
  return library;
}

// The processor time of this thread: on a shared machine it leaves out the
// time that other processes hold the core, which wall-clock time does not.
double thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

struct Run {
  double seconds = 0;
  double page_faults = 0;
};

// Runs `work` in a child process and reports its processor time and page
// faults. A process that starts has none of the memory that earlier runs in
// this one left free, so each run pays for the memory it touches, as a
// start of the program does; rows made by this process beforehand are
// shared with the child and only read.
template <class Work>
Run in_fresh_process(Work work) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) fatal("no pipe");
  const pid_t child = ::fork();
  if (child < 0) fatal("no child process");
  if (child == 0) {
    ::close(pipe_ends[0]);
    const long faults = minor_faults();
    const double begin = thread_seconds();
    work();
    Run run{thread_seconds() - begin, static_cast<double>(minor_faults() - faults)};
    ssize_t written = ::write(pipe_ends[1], &run, sizeof run);
    ::_exit(written == sizeof run ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  Run run;
  ssize_t got = ::read(pipe_ends[0], &run, sizeof run);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != sizeof run || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fatal("a start-up run failed");
  return run;
}

void start_once() {
  reset_type_id_registry_for_testing();
  OpenedCatalogue opened = fresh_catalogue();
  if (auto started = start_storage(opened); !started) fatal(started.error().message);
}

// The program and the floor one after the other in every iteration, each in
// a process of its own, so that the ratio compares runs made under the same
// load of the machine; each figure is the median of its runs, in processor
// time.
void BM_StartupAgainstFloor(benchmark::State& state) {
  const std::vector<TableRows>& rows = library().rows();
  std::vector<double> program;
  std::vector<double> floor;
  double faults = 0;
  double floor_faults = 0;
  for (auto _ : state) {
    Run started = in_fresh_process(start_once);
    Run floored = in_fresh_process([&] { insert_floor(rows); });
    program.push_back(started.seconds);
    floor.push_back(floored.seconds);
    faults += started.page_faults;
    floor_faults += floored.page_faults;
    state.SetIterationTime(started.seconds + floored.seconds);
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double n = static_cast<double>(state.iterations());
  state.counters["program_ms"] = median(program) * 1e3;
  state.counters["floor_ms"] = median(floor) * 1e3;
  state.counters["ratio"] = median(program) / median(floor);
  state.counters["program_page_faults"] = faults / n;
  state.counters["floor_page_faults"] = floor_faults / n;
}
BENCHMARK(BM_StartupAgainstFloor)->Unit(benchmark::kMillisecond)->Iterations(9)->UseManualTime();

// Both again, over and over in this one process: each run finds the memory
// that the run before it freed, so these leave out most of the page faults.
void BM_StartStorage(benchmark::State& state) {
  library();
  for (auto _ : state) {
    reset_type_id_registry_for_testing();
    OpenedCatalogue opened = fresh_catalogue();
    auto started = start_storage(opened);
    state.PauseTiming();
    if (!started) fatal(started.error().message);
    sqlite3_close_v2(opened.catalogue.connection);
    state.ResumeTiming();
  }
  state.counters["rows"] = 2.0 * kTracks + kAlbums * 3 + kArtists + kShows * 5;
}
BENCHMARK(BM_StartStorage)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SqliteFloor(benchmark::State& state) {
  const std::vector<TableRows>& rows = library().rows();
  for (auto _ : state) insert_floor(rows);
}
BENCHMARK(BM_SqliteFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quorvel
