#pragma once
// The six media tables are read and written only through these statements:
// per table one query, driven by a selector, that turns rows into records,
// and one insert that writes one record as one row. The photo tables
// are written here too: a photo's row, an album's row with its entry rows.
//
// Values reach SQLite only as bound parameters. A query reads rows that only
// these inserts wrote, so a row it cannot map is a fault of this program and
// fatal; an insert reports SQLite's refusal (a duplicate id, a missing
// referenced row), since its record may come from stored lists or from other
// devices.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "audio/album.hpp"
#include "audio/artist.hpp"
#include "audio/track.hpp"
#include "db/sql.hpp"
#include "photos/album.hpp"
#include "photos/photo.hpp"
#include "shows/show.hpp"
#include "storage/image.hpp"
#include "storage/video.hpp"

namespace quorvel {

// Each selector holds one of its kinds; a kind converts to its selector, so
// `select_images(db, ImageQuery::ById{3})` reads naturally.
struct ImageQuery {
  struct All {};
  struct ById {
    std::uint32_t id;
  };
  std::variant<All, ById> kind;

  template <class Kind>
  ImageQuery(Kind k) : kind(std::move(k)) {}
};

struct VideoQuery {
  struct All {};
  struct ById {
    std::uint32_t id;
  };
  std::variant<All, ById> kind;

  template <class Kind>
  VideoQuery(Kind k) : kind(std::move(k)) {}
};

struct MusicArtistQuery {
  struct All {};
  // The whole name, letter case included.
  struct ByName {
    std::string name;
  };
  struct ById {
    std::uint32_t id;
  };
  std::variant<All, ByName, ById> kind;

  template <class Kind>
  MusicArtistQuery(Kind k) : kind(std::move(k)) {}
};

struct MusicAlbumQuery {
  struct All {};
  // Never finds an album without an artist.
  struct ByTitleAndArtist {
    std::string title;
    std::uint32_t artist_id;
  };
  struct ById {
    std::uint32_t id;
  };
  // Albums whose title, any track's name or whose artist's name contains the
  // text; % and _ in it are wildcards and ASCII letter case is ignored.
  struct Search {
    std::string text;
  };
  std::variant<All, ByTitleAndArtist, ById, Search> kind;

  template <class Kind>
  MusicAlbumQuery(Kind k) : kind(std::move(k)) {}
};

struct MusicTrackQuery {
  struct All {};
  struct ByAlbum {
    Album album;
  };
  struct ById {
    std::uint32_t id;
  };
  // Tracks whose name, album title or artist name contains the text, as the
  // album search matches.
  struct Search {
    std::string text;
  };
  struct ByAudioId {
    std::uint32_t block_id;
  };
  std::variant<All, ByAlbum, ById, Search, ByAudioId> kind;

  template <class Kind>
  MusicTrackQuery(Kind k) : kind(std::move(k)) {}
};

struct ShowQuery {
  struct All {};
  struct ById {
    std::uint32_t id;
  };
  // Shows whose title contains the text, as the album search matches.
  struct Search {
    std::string text;
  };
  std::variant<All, ById, Search> kind;

  template <class Kind>
  ShowQuery(Kind k) : kind(std::move(k)) {}
};

// Records in the order SQLite yields the rows; a kind that selects by id
// gives at most one.
std::vector<Image> select_images(sqlite3* connection, ImageQuery query);
std::vector<Video> select_videos(sqlite3* connection, VideoQuery query);
std::vector<Artist> select_music_artists(sqlite3* connection, MusicArtistQuery query);
// An album read back has no disc map: the catalogue keeps none.
std::vector<Album> select_music_albums(sqlite3* connection, MusicAlbumQuery query);
// Durations come back in whole milliseconds.
std::vector<Track> select_music_tracks(sqlite3* connection, MusicTrackQuery query);
std::vector<Show> select_shows(sqlite3* connection, ShowQuery query);

// The same records handed over one at a time as the rows are read, for a
// whole table that would cost its size twice over as one vector. `visit` may
// run statements of its own.
void for_each_music_track(sqlite3* connection, MusicTrackQuery query, const std::function<void(Track)>& visit);
void for_each_show(sqlite3* connection, ShowQuery query, const std::function<void(Show)>& visit);

std::size_t count_music_tracks(sqlite3* connection);
std::size_t count_shows(sqlite3* connection);

// Each writes exactly one row whose id is the record's.
std::expected<void, SqlError> insert_image_row(sqlite3* connection, const Image& image);
std::expected<void, SqlError> insert_video_row(sqlite3* connection, const Video& video);
std::expected<void, SqlError> insert_music_artist_row(sqlite3* connection, const Artist& artist);
std::expected<void, SqlError> insert_music_album_row(sqlite3* connection, const Album& album);
std::expected<void, SqlError> insert_music_track_row(sqlite3* connection, const Track& track);
std::expected<void, SqlError> insert_show_row(sqlite3* connection, const Show& show);
std::expected<void, SqlError> insert_photo_row(sqlite3* connection, const photos::Photo& photo);
// The album's row, then one entry row per photo in album order.
std::expected<void, SqlError> insert_photo_album_rows(sqlite3* connection, const photos::Album& album);

// The entry statement of an album of `photo_count` photos: one group
// "(?1, ?n)" per photo, n running from 2.
std::string photo_album_entry_statement(std::size_t photo_count);

// The `resolution` column's value: width and height as eight big-endian
// bytes, which SQLite keeps as they are whatever the numbers.
Bytes resolution_column_value(const Resolution& resolution);
std::optional<Resolution> resolution_from_column(const SqlValue& value);

// The `duration_ms` column's value: whole milliseconds, the rest dropped,
// held at the column's largest value for longer durations.
std::uint32_t duration_column_value(const Duration& duration);
Duration duration_from_column(std::uint32_t milliseconds);

}  // namespace quorvel
