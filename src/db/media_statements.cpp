#include "db/media_statements.hpp"

#include <fmt/format.h>

#include "platform/shared/fatal.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kSelectImagesAll =
    "SELECT id, block_id, mime_type, orientation, cached_img_src_js FROM images;";

constexpr std::string_view kSelectImagesById =
    "SELECT id, block_id, mime_type, orientation, cached_img_src_js FROM images WHERE `id`=?1;";

constexpr std::string_view kSelectVideosAll =
    "SELECT `id`, `block_id`, `mime_type`, `resolution`, `cached_video_src_js` FROM videos;";

constexpr std::string_view kSelectVideosById =
    "SELECT `id`, `block_id`, `mime_type`, `resolution`, `cached_video_src_js` FROM videos WHERE `id`=?1;";

constexpr std::string_view kSelectMusicArtistsAll =
    "SELECT `id`, `name` FROM music_artists;";

constexpr std::string_view kSelectMusicArtistsByName =
    "SELECT `id`, `name` FROM music_artists WHERE `name`=?1;";

constexpr std::string_view kSelectMusicArtistsById =
    "SELECT `id`, `name` FROM music_artists WHERE `id`=?1;";

constexpr std::string_view kSelectMusicAlbumsAll =
    "SELECT `id`, `title`, `artist_id`, `art_image_id`, `release_year`\n"
    "\t\t\t\t\tFROM music_albums;";

constexpr std::string_view kSelectMusicAlbumsById =
    "SELECT `id`, `title`, `artist_id`, `art_image_id`, `release_year`\n"
    "\t\t\t\t\t FROM music_albums WHERE `id`=?1;";

constexpr std::string_view kSelectMusicAlbumsByTitleAndArtist =
    "SELECT `id`, `title`, `artist_id`, `art_image_id`, `release_year`\n"
    "\t\t\t\t\t FROM music_albums WHERE `title`=?1 AND artist_id=?2;";

constexpr std::string_view kSelectMusicAlbumsSearch =
    "SELECT DISTINCT music_albums.id, music_albums.title, music_albums.artist_id, "
    "music_albums.art_image_id, music_albums.release_year FROM music_albums\n"
    "\t\t\t\t\t\tLEFT JOIN music_tracks ON music_tracks.album_id = music_albums.id\n"
    "\t\t\t\t\t\t\tLEFT JOIN music_artists ON music_albums.artist_id = music_artists.id\n"
    "\t\t\t\t\t\tWHERE music_albums.title LIKE '%' || ?1 || '%'\n"
    "\t\t\t\t\t\t\tOR music_tracks.name LIKE '%' || ?1 || '%'\n"
    "\t\t\t\t\t\t\tOR music_artists.name LIKE '%' || ?1 || '%'";

constexpr std::string_view kSelectMusicTracksAll =
    "SELECT `id`, `name`, `album_id`, `artist_id`, `duration_ms`, `audio_id`, `track_number`, "
    "`disc_number` FROM music_tracks;";

constexpr std::string_view kSelectMusicTracksById =
    "SELECT `id`, `name`, `album_id`, `artist_id`, `duration_ms`, `audio_id`, `track_number`, "
    "`disc_number` FROM music_tracks WHERE `id`=?1;";

constexpr std::string_view kSelectMusicTracksByAlbum =
    "SELECT `id`, `name`, `album_id`, `artist_id`, `duration_ms`, `audio_id`, `track_number`, "
    "`disc_number` FROM music_tracks WHERE `album_id`=?1;";

constexpr std::string_view kSelectMusicTracksByAudioId =
    "SELECT\n"
    "\t\t\t\t\t `id`, `name`, `album_id`, `artist_id`, `duration_ms`, `audio_id`, `track_number`, "
    "`disc_number`\n"
    "\t\t\t\t\t FROM music_tracks WHERE audio_id=?1;";

constexpr std::string_view kSelectMusicTracksSearch =
    "SELECT DISTINCT music_tracks.id, music_tracks.name, music_tracks.album_id, "
    "music_tracks.artist_id, music_tracks.duration_ms, music_tracks.audio_id, "
    "music_tracks.track_number, music_tracks.disc_number FROM music_tracks\n"
    "\t\t\t\t\tLEFT JOIN music_albums ON music_tracks.album_id = music_albums.id\n"
    "\t\t\t\t\tLEFT JOIN music_artists ON music_tracks.artist_id = music_artists.id\n"
    "\t\t\t\t\tWHERE music_tracks.name LIKE '%' || ?1 || '%'\n"
    "\t\t\t\t\t   OR music_albums.title LIKE '%' || ?1 || '%'\n"
    "\t\t\t\t\t   OR music_artists.name LIKE '%' || ?1 || '%';";

constexpr std::string_view kSelectShowsAll =
    "SELECT id, show_title, video_id, metadata, poster_img_id FROM shows;";

constexpr std::string_view kSelectShowsById =
    "SELECT id, show_title, video_id, metadata, poster_img_id FROM shows WHERE `id`=?1;";

constexpr std::string_view kSelectShowsSearch =
    "SELECT id, show_title, video_id, metadata, poster_img_id FROM shows WHERE show_title LIKE '%' "
    "|| ?1 || '%';";

constexpr std::string_view kInsertImage =
    "INSERT INTO images(id, block_id, mime_type, orientation, cached_img_src_js) VALUES (?1, ?2, "
    "?3, ?4, ?5);";

constexpr std::string_view kInsertVideo =
    "INSERT INTO videos(`id`, `block_id`, `mime_type`, `resolution`, `cached_video_src_js`) VALUES "
    "(?1, ?2, ?3, ?4, ?5);";

constexpr std::string_view kInsertMusicArtist =
    "INSERT INTO music_artists(`id`, `name`) VALUES (?1, ?2);";

constexpr std::string_view kInsertMusicAlbum =
    "INSERT INTO music_albums(\n"
    "\t\t\t\t\t\t`id`,\n"
    "\t\t\t\t\t\t`title`,\n"
    "\t\t\t\t\t\t`artist_id`,\n"
    "\t\t\t\t\t\t`art_image_id`,\n"
    "\t\t\t\t\t\t`release_year`\n"
    "\t\t\t\t\t) VALUES (?1, ?2, ?3, ?4, ?5);";

constexpr std::string_view kInsertMusicTrack =
    "INSERT INTO music_tracks(id, name, album_id, artist_id, duration_ms, audio_id, track_number, "
    "disc_number)\n"
    "\t\t\t\t   VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);";

constexpr std::string_view kInsertShow =
    "INSERT INTO shows(id, show_title, video_id, metadata, poster_img_id) VALUES (?1, ?2, ?3, ?4, ?5);";

constexpr std::string_view kInsertPhoto =
    "INSERT OR REPLACE INTO photos(`id`,\n"
    "\t\t\t\t\t\timage_id,\n"
    "\t\t\t\t\t\timage_web_compat_id,\n"
    "\t\t\t\t\t\timage_resized_512_id,\n"
    "\t\t\t\t\t\tuser_md_name,\n"
    "\t\t\t\t\t\tuser_md_added_at,\n"
    "\t\t\t\t\t\tphoto_md_created_at,\n"
    "\t\t\t\t\t\tphoto_md_camera_make,\n"
    "\t\t\t\t\t\tphoto_md_gps_lat,\n"
    "\t\t\t\t\t\tphoto_md_gps_lon,\n"
    "\t\t\t\t\t\tencryption_key_id)\n"
    "\t\t\t\tVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11);";

constexpr std::string_view kInsertPhotoAlbum = "INSERT INTO photo_albums(id) VALUES (?1)";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang-14).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

struct QueryText {
  std::string_view text;
  std::vector<SqlValue> parameters;
};

// The statement of a query that takes either every row or the one of an id.
template <class Query>
QueryText all_or_by_id(const Query& query, std::string_view all, std::string_view by_id) {
  static_assert(std::variant_size_v<decltype(query.kind)> == 2, "a query of more kinds needs its own statement");
  if (const auto* k = std::get_if<typename Query::ById>(&query.kind)) return QueryText{by_id, {SqlValue::id(k->id)}};
  return QueryText{all, {}};
}

std::expected<void, SqlError> run_insert(sqlite3* connection, std::string_view text,
                                         const std::vector<SqlValue>& parameters) {
  auto result = execute_statement(connection, text, parameters);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// Reads the columns of one row where the statement holds it, naming the
// table in what it reports: a row that does not fit its record is a fault
// of this program.
class RowReader {
 public:
  RowReader(const SqlRowView& row, std::string_view table) : row_(row), table_(table) {}

  SqlValue value(std::size_t column) const { return row_.value(column); }
  std::uint32_t id(std::size_t column) const {
    auto value = row_.as_id(column);
    if (!value) fail(column, "an integer");
    return *value;
  }
  std::optional<std::int32_t> optional_i32(std::size_t column) const { return row_.as_integer(column); }
  std::optional<std::uint16_t> optional_u16(std::size_t column) const {
    auto value = row_.as_id(column);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
  }
  std::string text(std::size_t column) const {
    auto value = row_.as_text(column);
    if (!value) fail(column, "a text");
    return std::string(*value);
  }
  ByteView bytes(std::size_t column) const {
    auto value = row_.as_bytes(column);
    if (!value) fail(column, "a byte string");
    return *value;
  }
  MimeType mime_type(std::size_t column) const {
    auto type = mime_type_from_code(id(column));
    if (!type) fail(column, "a media type code");
    return *type;
  }

  [[noreturn]] void fail(std::size_t column, std::string_view expected) const {
    fatal(fmt::format("[sql] {} column {} holds {} where {} belongs", table_, column,
                      debug_string(row_.value(column)), expected));
  }

 private:
  const SqlRowView& row_;
  std::string_view table_;
};

// Each row becomes its record as it is stepped, read where the statement
// holds it, so that no values of the result are ever copied out beside the
// records.
template <class Map, class Visit>
void for_each_record(sqlite3* connection, const QueryText& statement, std::string_view table, Map map,
                     Visit visit) {
  auto ran = for_each_statement_row_view(connection, statement.text, statement.parameters,
                                         [&](const SqlRowView& row) { visit(map(RowReader(row, table))); });
  if (!ran) fatal("assertion failed: false");
}

template <class Record, class Map>
std::vector<Record> select_records(sqlite3* connection, const QueryText& statement, std::string_view table,
                                   Map map) {
  std::vector<Record> records;
  for_each_record(connection, statement, table, map, [&](Record record) { records.push_back(std::move(record)); });
  return records;
}

std::size_t count_rows(sqlite3* connection, std::string_view statement) {
  auto rows = execute_fixed_statement(connection, statement);
  if (rows.size() != 1) fatal("assertion failed: false");
  auto count = rows.front().at(0).as_integer();
  if (!count || *count < 0) fatal("assertion failed: false");
  return static_cast<std::size_t>(*count);
}

}  // namespace

// ---- column forms ---------------------------------------------------------

Bytes resolution_column_value(const Resolution& resolution) {
  Bytes bytes(8);
  for (int i = 0; i < 4; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(resolution.width >> (24 - 8 * i));
    bytes[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(resolution.height >> (24 - 8 * i));
  }
  return bytes;
}

std::optional<Resolution> resolution_from_column(const SqlValue& value) {
  const Bytes* bytes = value.as_bytes();
  if (!bytes || bytes->size() != 8) return std::nullopt;
  Resolution resolution;
  for (std::size_t i = 0; i < 4; ++i) {
    resolution.width = (resolution.width << 8) | (*bytes)[i];
    resolution.height = (resolution.height << 8) | (*bytes)[4 + i];
  }
  return resolution;
}

std::uint32_t duration_column_value(const Duration& duration) {
  constexpr std::uint64_t kLargest = UINT32_MAX;
  // Checked before multiplying, so that no number of seconds can wrap.
  if (duration.seconds > kLargest / 1000) return UINT32_MAX;
  std::uint64_t milliseconds = duration.seconds * 1000 + duration.nanoseconds / 1'000'000;
  return static_cast<std::uint32_t>(milliseconds < kLargest ? milliseconds : kLargest);
}

Duration duration_from_column(std::uint32_t milliseconds) {
  return Duration{milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
}

// ---- queries --------------------------------------------------------------

std::vector<Image> select_images(sqlite3* connection, ImageQuery query) {
  QueryText statement = all_or_by_id(query, kSelectImagesAll, kSelectImagesById);
  return select_records<Image>(connection, statement, "images", [](const RowReader& row) {
    auto orientation = image_orientation_from_value(row.id(3));
    if (!orientation) row.fail(3, "an orientation");
    return Image{row.id(0), row.id(1), row.mime_type(2), *orientation};
  });
}

std::vector<Video> select_videos(sqlite3* connection, VideoQuery query) {
  QueryText statement = all_or_by_id(query, kSelectVideosAll, kSelectVideosById);
  return select_records<Video>(connection, statement, "videos", [](const RowReader& row) {
    auto resolution = resolution_from_column(row.value(3));
    if (!resolution) row.fail(3, "a resolution");
    return Video{row.id(0), row.id(1), row.mime_type(2), *resolution};
  });
}

std::vector<Artist> select_music_artists(sqlite3* connection, MusicArtistQuery query) {
  QueryText statement = std::visit(
      Overloaded{
          [](const MusicArtistQuery::All&) { return QueryText{kSelectMusicArtistsAll, {}}; },
          [](const MusicArtistQuery::ByName& k) {
            return QueryText{kSelectMusicArtistsByName, {SqlValue::text(k.name)}};
          },
          [](const MusicArtistQuery::ById& k) { return QueryText{kSelectMusicArtistsById, {SqlValue::id(k.id)}}; },
      },
      query.kind);
  return select_records<Artist>(connection, statement, "music_artists",
                                [](const RowReader& row) { return Artist{row.id(0), row.text(1)}; });
}

std::vector<Album> select_music_albums(sqlite3* connection, MusicAlbumQuery query) {
  QueryText statement = std::visit(
      Overloaded{
          [](const MusicAlbumQuery::All&) { return QueryText{kSelectMusicAlbumsAll, {}}; },
          [](const MusicAlbumQuery::ByTitleAndArtist& k) {
            return QueryText{kSelectMusicAlbumsByTitleAndArtist, {SqlValue::text(k.title), SqlValue::id(k.artist_id)}};
          },
          [](const MusicAlbumQuery::ById& k) { return QueryText{kSelectMusicAlbumsById, {SqlValue::id(k.id)}}; },
          [](const MusicAlbumQuery::Search& k) {
            return QueryText{kSelectMusicAlbumsSearch, {SqlValue::text(k.text)}};
          },
      },
      query.kind);
  // Columns: id, title, artist_id, art_image_id, release_year.
  return select_records<Album>(connection, statement, "music_albums", [](const RowReader& row) {
    Album album;
    album.id = row.id(0);
    album.title = row.text(1);
    album.artist_id = row.optional_i32(2);
    album.art_image_id = row.optional_i32(3);
    album.release_year = row.optional_u16(4);
    return album;
  });
}

namespace {

QueryText music_track_statement(const MusicTrackQuery& query) {
  return std::visit(
      Overloaded{
          [](const MusicTrackQuery::All&) { return QueryText{kSelectMusicTracksAll, {}}; },
          [](const MusicTrackQuery::ByAlbum& k) {
            return QueryText{kSelectMusicTracksByAlbum, {SqlValue::id(k.album.id)}};
          },
          [](const MusicTrackQuery::ById& k) { return QueryText{kSelectMusicTracksById, {SqlValue::id(k.id)}}; },
          [](const MusicTrackQuery::Search& k) {
            return QueryText{kSelectMusicTracksSearch, {SqlValue::text(k.text)}};
          },
          [](const MusicTrackQuery::ByAudioId& k) {
            return QueryText{kSelectMusicTracksByAudioId, {SqlValue::id(k.block_id)}};
          },
      },
      query.kind);
}

// Columns: id, name, album_id, artist_id, duration_ms, audio_id,
// track_number, disc_number.
Track music_track_from_row(const RowReader& row) {
  Track track;
  track.id = row.id(0);
  track.name = row.text(1);
  track.album_id = row.optional_i32(2);
  track.artist_id = row.optional_i32(3);
  track.duration = duration_from_column(row.id(4));
  track.audio_id = row.id(5);
  track.track_number = row.optional_u16(6);
  track.disc_number = row.optional_u16(7);
  return track;
}

QueryText show_statement(const ShowQuery& query) {
  return std::visit(
      Overloaded{
          [](const ShowQuery::All&) { return QueryText{kSelectShowsAll, {}}; },
          [](const ShowQuery::ById& k) { return QueryText{kSelectShowsById, {SqlValue::id(k.id)}}; },
          [](const ShowQuery::Search& k) { return QueryText{kSelectShowsSearch, {SqlValue::text(k.text)}}; },
      },
      query.kind);
}

Show show_from_row(const RowReader& row) {
  Reader reader(row.bytes(3));
  auto metadata = decode_show_metadata(reader);
  if (!metadata) row.fail(3, "show metadata");
  return Show{row.id(0), row.text(1), row.id(2), std::move(*metadata), row.id(4)};
}

}  // namespace

std::vector<Track> select_music_tracks(sqlite3* connection, MusicTrackQuery query) {
  return select_records<Track>(connection, music_track_statement(query), "music_tracks", music_track_from_row);
}

void for_each_music_track(sqlite3* connection, MusicTrackQuery query, const std::function<void(Track)>& visit) {
  for_each_record(connection, music_track_statement(query), "music_tracks", music_track_from_row, visit);
}

std::size_t count_music_tracks(sqlite3* connection) {
  return count_rows(connection, "SELECT COUNT(*) FROM music_tracks;");
}

std::vector<Show> select_shows(sqlite3* connection, ShowQuery query) {
  return select_records<Show>(connection, show_statement(query), "shows", show_from_row);
}

void for_each_show(sqlite3* connection, ShowQuery query, const std::function<void(Show)>& visit) {
  for_each_record(connection, show_statement(query), "shows", show_from_row, visit);
}

std::size_t count_shows(sqlite3* connection) { return count_rows(connection, "SELECT COUNT(*) FROM shows;"); }

// ---- inserts --------------------------------------------------------------

std::expected<void, SqlError> insert_image_row(sqlite3* connection, const Image& image) {
  // ?5, the cached source, stays unbound and so NULL.
  return run_insert(connection, kInsertImage,
                    {SqlValue::id(image.id), SqlValue::id(image.block_id),
                     SqlValue::id(static_cast<std::uint16_t>(image.mime_type)),
                     SqlValue::id(static_cast<std::uint8_t>(image.orientation))});
}

std::expected<void, SqlError> insert_video_row(sqlite3* connection, const Video& video) {
  return run_insert(connection, kInsertVideo,
                    {SqlValue::id(video.id), SqlValue::id(video.block_id),
                     SqlValue::id(static_cast<std::uint16_t>(video.mime_type)),
                     SqlValue::bytes(resolution_column_value(video.resolution))});
}

std::expected<void, SqlError> insert_music_artist_row(sqlite3* connection, const Artist& artist) {
  return run_insert(connection, kInsertMusicArtist, {SqlValue::id(artist.id), SqlValue::text(artist.name)});
}

std::expected<void, SqlError> insert_music_album_row(sqlite3* connection, const Album& album) {
  return run_insert(connection, kInsertMusicAlbum,
                    {SqlValue::id(album.id), SqlValue::text(album.title), SqlValue::optional_id(album.artist_id),
                     SqlValue::optional_id(album.art_image_id), SqlValue::optional_id(album.release_year)});
}

std::expected<void, SqlError> insert_music_track_row(sqlite3* connection, const Track& track) {
  return run_insert(connection, kInsertMusicTrack,
                    {SqlValue::id(track.id), SqlValue::text(track.name), SqlValue::optional_id(track.album_id),
                     SqlValue::optional_id(track.artist_id), SqlValue::id(duration_column_value(track.duration)),
                     SqlValue::id(track.audio_id), SqlValue::optional_id(track.track_number),
                     SqlValue::optional_id(track.disc_number)});
}

std::expected<void, SqlError> insert_show_row(sqlite3* connection, const Show& show) {
  Bytes metadata;
  encode_show_metadata(show.metadata, metadata);
  return run_insert(connection, kInsertShow,
                    {SqlValue::id(show.id), SqlValue::text(show.show_title), SqlValue::id(show.video_id),
                     SqlValue::bytes(std::move(metadata)), SqlValue::id(show.poster_img_id)});
}

std::expected<void, SqlError> insert_photo_row(sqlite3* connection, const photos::Photo& photo) {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? SqlValue::text(*text) : SqlValue::null();
  };
  auto optional_real = [](const std::optional<double>& value) {
    return value ? SqlValue::real(*value) : SqlValue::null();
  };
  const auto& created_at = photo.photo_md.created_at;
  return run_insert(connection, kInsertPhoto,
             {SqlValue::id(photo.id), SqlValue::id(photo.image_id), SqlValue::optional_id(photo.image_web_compat_id),
              SqlValue::optional_id(photo.image_resized_512_id), optional_text(photo.user_md.name),
              SqlValue::date_time(photo.user_md.added_at),
              created_at ? SqlValue::date_time(*created_at) : SqlValue::null(),
              optional_text(photo.photo_md.camera_make), optional_real(photo.photo_md.gps_coords_lat),
              optional_real(photo.photo_md.gps_coords_lon), SqlValue::optional_id(photo.encryption_key_id)});
}

std::string photo_album_entry_statement(std::size_t photo_count) {
  std::string text = "INSERT INTO photo_album_entry(id, photo_id) VALUES ";
  for (std::size_t i = 0; i < photo_count; ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("(?1, ?{})", i + 2);
  }
  text += ";";
  return text;
}

std::expected<void, SqlError> insert_photo_album_rows(sqlite3* connection, const photos::Album& album) {
  if (auto inserted = run_insert(connection, kInsertPhotoAlbum, {SqlValue::id(album.id)}); !inserted) return inserted;
  // One statement carries at most as many parameters as SQLite allows (the
  // album id takes one), so a very large album goes in several.
  const int limit = sqlite3_limit(connection, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  const std::size_t per_statement = limit > 1 ? static_cast<std::size_t>(limit - 1) : 1;
  for (std::size_t start = 0; start < album.photo_ids.size(); start += per_statement) {
    const std::size_t count = std::min(per_statement, album.photo_ids.size() - start);
    std::vector<SqlValue> parameters;
    parameters.reserve(count + 1);
    parameters.push_back(SqlValue::id(album.id));
    for (std::size_t i = 0; i < count; ++i) parameters.push_back(SqlValue::id(album.photo_ids[start + i]));
    auto inserted = run_insert(connection, photo_album_entry_statement(count), parameters);
    if (!inserted) return inserted;
  }
  return {};
}

}  // namespace quorvel
