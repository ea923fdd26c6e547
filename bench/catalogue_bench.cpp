// Inserting and reading a large music library through the catalogue's
// statements: 100,000 tracks on 10,000 albums by 1,000 artists.

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "db/media_statements.hpp"
#include "db/sql.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {
namespace {

constexpr std::uint32_t kArtists = 1'000;
constexpr std::uint32_t kAlbumsPerArtist = 10;
constexpr std::uint32_t kTracksPerAlbum = 10;
constexpr std::uint32_t kAlbums = kArtists * kAlbumsPerArtist;
constexpr std::uint32_t kTracks = kAlbums * kTracksPerAlbum;

sqlite3* fresh_catalogue() {
  static std::atomic<int> counter{0};
  return open_private_catalogue("catalogue_bench_" + std::to_string(counter++)).catalogue.connection;
}

// One content block per track, as an import makes them.
void add_audio_blocks(sqlite3* db) {
  execute_fixed_statement(db, "BEGIN;");
  for (std::uint32_t id = 0; id < kTracks; ++id) {
    execute_fixed_statement(
        db, "INSERT INTO blocks(id, reserved_bits, last_modified_date, stored_byte_length) VALUES (?1, 4, 0, 0);",
        {SqlValue::id(id)});
  }
  execute_fixed_statement(db, "COMMIT;");
}

void insert_library(sqlite3* db) {
  for (std::uint32_t artist = 0; artist < kArtists; ++artist) {
    if (!insert_music_artist_row(db, Artist{artist, "Artist " + std::to_string(artist)})) fatal("artist refused");
  }
  for (std::uint32_t album = 0; album < kAlbums; ++album) {
    Album row{album, "Album " + std::to_string(album), std::nullopt,
              static_cast<std::int32_t>(album / kAlbumsPerArtist), 2001, std::nullopt};
    if (!insert_music_album_row(db, row)) fatal("album refused");
  }
  for (std::uint32_t track = 0; track < kTracks; ++track) {
    std::uint32_t album = track / kTracksPerAlbum;
    Track row{track,
              "Track " + std::to_string(track),
              static_cast<std::int32_t>(album),
              static_cast<std::int32_t>(album / kAlbumsPerArtist),
              track,
              Duration{200 + track % 100, 500'000'000},
              static_cast<std::uint16_t>(track % kTracksPerAlbum + 1),
              1};
    if (!insert_music_track_row(db, row)) fatal("track refused");
  }
}

constexpr double kRows = kArtists + kAlbums + kTracks;

void BM_InsertLibrary(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = fresh_catalogue();
    add_audio_blocks(db);
    state.ResumeTiming();

    insert_library(db);

    state.PauseTiming();
    sqlite3_close_v2(db);
    state.ResumeTiming();
  }
  state.counters["rows_per_second"] = benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_InsertLibrary)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SelectLibrary(benchmark::State& state) {
  sqlite3* db = fresh_catalogue();
  add_audio_blocks(db);
  insert_library(db);
  for (auto _ : state) {
    auto artists = select_music_artists(db, MusicArtistQuery::All{});
    auto albums = select_music_albums(db, MusicAlbumQuery::All{});
    auto tracks = select_music_tracks(db, MusicTrackQuery::All{});
    if (artists.size() + albums.size() + tracks.size() != kRows) fatal("rows missing");
    benchmark::DoNotOptimize(tracks.data());
  }
  state.counters["rows_per_second"] = benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
  sqlite3_close_v2(db);
}
BENCHMARK(BM_SelectLibrary)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quorvel
