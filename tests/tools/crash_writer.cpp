// Starts the storage in the data folder of $XDG_DATA_HOME and checks what it
// loaded, for the test that kills a writer at random moments.
//
//   crash_writer check   prints "loaded N" and ends
//   crash_writer write   prints "loaded N", then adds one artist at a time,
//                        each followed by a rewrite of the artists' list
//                        block and of the head file, and prints "written M"
//                        once both are done; it runs until it is killed
//   crash_writer import  prints "rounds N", then imports one round of
//                        another device's previews at a time (three tracks of
//                        a new album and artist with artwork, and a film with
//                        a poster) and prints "rounds M" once it is stored
//   crash_writer scan F  prints "rounds N", then writes one round of FLAC
//                        files (forty albums of one track, each album with
//                        a cover of its own: enough new files that the scan
//                        writes them out in one pass of the whole file
//                        system) into a new folder under F, scans it and
//                        prints "rounds M" once the scan has ended
//   crash_writer check-rounds   prints "rounds N" and ends
//
// What was loaded must be the artists 0 to N-1, artist k named "artist k",
// or the rounds 0 to N-1, each whole: anything else (a start that fails, a
// gap, a round in part) ends with status 1 and the reason on standard error.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "app/manager/wrtc/preview_import.hpp"
#include "db/media_statements.hpp"
#include "db/pdb.hpp"
#include "db/sync.hpp"
#include "imports/manager.hpp"
#include "unit/support/flac_builder.hpp"

namespace quorvel {
namespace {

int fail(const std::string& reason) {
  std::fprintf(stderr, "crash_writer: %s\n", reason.c_str());
  return 1;
}

std::string artist_name(std::uint32_t id) { return fmt::format("artist {}", id); }

// Each line goes out whole at once, so that a kill never leaves half of one.
void report(const std::string& line) {
  const std::string text = line + "\n";
  ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
  (void)written;
}

int run(bool keep_writing) {
  auto catalogue = open_and_start_storage();
  if (!catalogue) return fail("the storage did not start: " + catalogue.error().message);
  sqlite3* connection = catalogue->connection;

  std::vector<Artist> artists = select_music_artists(connection, MusicArtistQuery::All{});
  for (std::size_t k = 0; k < artists.size(); ++k) {
    if (artists[k].id != k || artists[k].name != artist_name(static_cast<std::uint32_t>(k))) {
      return fail(fmt::format("loaded artist {} is {} named \"{}\"", k, artists[k].id, artists[k].name));
    }
  }
  report(fmt::format("loaded {}", artists.size()));
  if (!keep_writing) return 0;

  for (;;) {
    const std::uint32_t id = id_allocator().next_id(kTypeIdMusicArtists);
    if (auto inserted = insert_music_artist_row(connection, Artist{id, artist_name(id)}); !inserted) {
      return fail("the artist row was refused: " + inserted.error().message);
    }
    if (auto persisted = persist_all_music_artists(connection); !persisted) {
      return fail("the artists' list was not written: " + persisted.error().message);
    }
    if (auto written = write_head_block_index(connection); !written) {
      return fail("the head file was not written: " + written.error().message);
    }
    report(fmt::format("written {}", id + 1));
  }
}

// ---- rounds of imports and scans ----------------------------------------------

constexpr std::uint64_t kOtherDevice = 0x5EED;

// The albums of a round and the tracks of each: an import's round is three
// albums of two tracks, a scan's forty albums of one.
struct RoundShape {
  std::uint32_t albums;
  std::uint32_t tracks_per_album;
  std::uint32_t tracks() const { return albums * tracks_per_album; }
};
constexpr RoundShape kImportRound{3, 2};
constexpr RoundShape kScanRound{40, 1};

std::string round_artist(std::uint32_t round, std::uint32_t album) { return fmt::format("artist {}.{}", round, album); }

// A track named "track R.A.T" is track T of album A of round R.
std::optional<std::uint32_t> round_of(const std::string& name) {
  unsigned round = 0, album = 0, track = 0;
  char end = 0;
  if (std::sscanf(name.c_str(), "track %u.%u.%u%c", &round, &album, &track, &end) != 3) return std::nullopt;
  return round;
}

std::vector<MediaPreview> offered_round(std::uint32_t round) {
  std::vector<MediaPreview> previews;
  for (std::uint32_t album = 0; album < kImportRound.albums; ++album) {
    for (std::uint32_t track = 0; track < 2; ++track) {
      TrackPreview preview;
      preview.content_id = make_content_id(200, round * kImportRound.tracks() + album * 2 + track);
      preview.artwork = PreviewImage{make_content_id(2, round * kImportRound.albums + album), MimeType::Jpeg, ImageOrientation::Vertical};
      preview.track_title = fmt::format("track {}.{}.{}", round, album, track);
      preview.album_title = fmt::format("album {}.{}", round, album);
      preview.artist_name = round_artist(round, album);
      preview.duration = Duration{60, 0};
      previews.emplace_back(std::move(preview));
    }
  }
  ShowPreview film;
  film.content_id = make_content_id(300, round);
  film.mime_type = MimeType::Mp4;
  film.resolution = {640, 480};
  film.metadata = MovieMetadata{Movie{fmt::format("film {}", round), ReleaseDate::Year{2020}, 90}};
  film.poster = PreviewImage{make_content_id(2, 1'000'000 + round), MimeType::Jpeg, ImageOrientation::Vertical};
  previews.emplace_back(std::move(film));
  return previews;
}

void write_round_library(const std::filesystem::path& folder, std::uint32_t round) {
  for (std::uint32_t album = 0; album < kScanRound.albums; ++album) {
    // Each album in a folder of its own, so that the walk meets its tracks together.
    const std::filesystem::path album_folder = folder / fmt::format("album {}", album);
    std::filesystem::create_directories(album_folder);
    for (std::uint32_t track = 0; track < kScanRound.tracks_per_album; ++track) {
      std::ofstream(album_folder / fmt::format("{}.flac", track), std::ios::binary)
          << testing::flac::header(44100, 44100 * 60,
                                   {fmt::format("TITLE=track {}.{}.{}", round, album, track),
                                    fmt::format("ALBUM=album {}.{}", round, album),
                                    "ARTIST=" + round_artist(round, album), "DATE=2020"},
                                   20'000 + album);
    }
  }
}

// The rounds stored: every round below the count whole (its tracks, its
// albums with their covers, and for imports its film), and nothing of any
// round after it.
std::expected<std::uint32_t, std::string> stored_rounds(sqlite3* connection, bool with_films) {
  const RoundShape shape = with_films ? kImportRound : kScanRound;
  std::map<std::uint32_t, std::uint32_t> tracks_per_round;
  for (const Track& track : select_music_tracks(connection, MusicTrackQuery::All{})) {
    auto round = round_of(track.name);
    if (!round) return std::unexpected(fmt::format("a track named \"{}\"", track.name));
    ++tracks_per_round[*round];
  }
  const auto rounds = static_cast<std::uint32_t>(tracks_per_round.size());
  for (const auto& [round, count] : tracks_per_round) {
    if (round >= rounds) return std::unexpected(fmt::format("round {} stored after a gap", round));
    if (count != shape.tracks()) return std::unexpected(fmt::format("round {} holds {} tracks", round, count));
  }
  const auto albums = select_music_albums(connection, MusicAlbumQuery::All{});
  if (albums.size() != rounds * shape.albums) return std::unexpected(fmt::format("{} albums for {} rounds", albums.size(), rounds));
  for (const Album& album : albums) {
    if (!album.art_image_id) return std::unexpected(fmt::format("album \"{}\" has no cover", album.title));
  }
  if (with_films) {
    const auto shows = select_shows(connection, ShowQuery::All{});
    if (shows.size() != rounds) return std::unexpected(fmt::format("{} films for {} rounds", shows.size(), rounds));
  }
  return rounds;
}

enum class Rounds { Check, Import, Scan };

int run_rounds(Rounds mode, const std::filesystem::path& library) {
  auto catalogue = open_and_start_storage();
  if (!catalogue) return fail("the storage did not start: " + catalogue.error().message);
  sqlite3* connection = catalogue->connection;
  // Whatever the mode that wrote them, the films tell imports from scans.
  const bool with_films = !select_shows(connection, ShowQuery::All{}).empty() || mode == Rounds::Import;
  auto stored = stored_rounds(connection, with_films);
  if (!stored) return fail(stored.error());
  report(fmt::format("rounds {}", *stored));
  if (mode == Rounds::Check) return 0;

  for (std::uint32_t round = *stored;; ++round) {
    if (mode == Rounds::Import) {
      import_previews_into_catalogue(connection, kOtherDevice, offered_round(round));
    } else {
      // A folder of each round's own: the files of a round cut off by a kill
      // are in a folder that no later round scans.
      const std::filesystem::path folder = library / fmt::format("{}.{}", round, ::getpid());
      write_round_library(folder, round);
      MediaLibrary scanned;
      auto result = import_directories({folder.string()}, connection, scanned);
      if (!result) return fail("the scan failed: " + result.error().message());
      if (result->tracks_created != kScanRound.tracks()) {
        return fail(fmt::format("the scan created {} tracks", result->tracks_created));
      }
    }
    report(fmt::format("rounds {}", round + 1));
  }
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "check") == 0) return quorvel::run(false);
  if (argc == 2 && std::strcmp(argv[1], "write") == 0) return quorvel::run(true);
  if (argc == 2 && std::strcmp(argv[1], "check-rounds") == 0) return quorvel::run_rounds(quorvel::Rounds::Check, {});
  if (argc == 2 && std::strcmp(argv[1], "import") == 0) return quorvel::run_rounds(quorvel::Rounds::Import, {});
  if (argc == 3 && std::strcmp(argv[1], "scan") == 0) return quorvel::run_rounds(quorvel::Rounds::Scan, argv[2]);
  std::fprintf(stderr, "usage: crash_writer check|write|check-rounds|import|scan FOLDER\n");
  return 2;
}
