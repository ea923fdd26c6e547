// Starts the storage in the data folder of $XDG_DATA_HOME and checks what it
// loaded, for the test that kills a writer at random moments.
//
//   crash_writer check   prints "loaded N" and ends
//   crash_writer write   prints "loaded N", then adds one artist at a time,
//                        each followed by a rewrite of the artists' list
//                        block and of the head file, and prints "written M"
//                        once both are done; it runs until it is killed
//
// What was loaded must be the artists 0 to N-1, artist k named "artist k":
// anything else (a start that fails, a gap, a damaged name) ends with status
// 1 and the reason on standard error.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "db/media_statements.hpp"
#include "db/pdb.hpp"
#include "db/sync.hpp"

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

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "check") == 0) return quorvel::run(false);
  if (argc == 2 && std::strcmp(argv[1], "write") == 0) return quorvel::run(true);
  std::fprintf(stderr, "usage: crash_writer check|write\n");
  return 2;
}
