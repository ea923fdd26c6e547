// The storage start-up (open the catalogue, set the type registry, load every
// stored list) of a data folder holding 100,000 tracks on 10,000 albums by
// 5,000 artists, and 2,000 shows, with their audio, video and image blocks.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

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

class Library {
 public:
  Library() {
    char templ[] = "/tmp/quorvel-startup-bench-XXXXXX";
    root_ = ::mkdtemp(templ);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    build_library();
  }
  ~Library() { std::filesystem::remove_all(root_); }

 private:
  std::filesystem::path root_;
};

void BM_StartStorage(benchmark::State& state) {
  static Library library;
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

}  // namespace
}  // namespace quorvel
