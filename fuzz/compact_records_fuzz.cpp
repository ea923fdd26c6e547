// The stored records as the start-up reads them: each record list of the
// catalogue, the settings' key map and values, the content reference of a
// block and a show's metadata. The first byte picks the type, the rest is
// the stored bytes. A list that decodes is also put into a catalogue, as the
// start-up does, and the lists written back after an import are read out of
// it again, all inside a transaction that is rolled back.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "content/content_source.hpp"
#include "db/media_statements.hpp"
#include "db/pdb.hpp"
#include "db/sql.hpp"
#include "fuzz_support.hpp"
#include "shows/show_metadata.hpp"
#include "storage/device_pairing.hpp"
#include "storage/settings.hpp"

namespace quorvel::fuzz {
namespace {

// A catalogue with a few rows of every kind that records refer to (ids 0 to
// 3), so that records with small ids find what they name.
sqlite3* catalogue() {
  static sqlite3* connection = [] {
    OpenedCatalogue opened = open_private_catalogue("fuzz_records");
    sqlite3* c = opened.catalogue.connection;
    for (std::uint32_t id = 0; id < 4; ++id) {
      QUORVEL_FUZZ_CHECK(insert_block_row(c, Block{id + 1, 0, DateTime{}, 0, 0, std::nullopt, std::nullopt}));
      QUORVEL_FUZZ_CHECK(insert_image_row(c, Image{id, id + 1, MimeType::Jpeg, ImageOrientation::Vertical}));
      QUORVEL_FUZZ_CHECK(insert_video_row(c, Video{id, id + 1, MimeType::Mkv, Resolution{}}));
      QUORVEL_FUZZ_CHECK(insert_music_artist_row(c, Artist{id, "artist"}));
      QUORVEL_FUZZ_CHECK(insert_music_album_row(c, Album{id, "album", std::nullopt, 0, std::nullopt, std::nullopt}));
    }
    return c;
  }();
  return connection;
}

// The list as the catalogue hands it back for writing; none for the types
// that are only ever loaded.
template <class Record>
void check_written_back(sqlite3* connection) {
  if constexpr (std::is_same_v<Record, Image>) {
    check_compact_round_trip(select_images(connection, ImageQuery::All{}));
  } else if constexpr (std::is_same_v<Record, Video>) {
    check_compact_round_trip(select_videos(connection, VideoQuery::All{}));
  } else if constexpr (std::is_same_v<Record, Artist>) {
    check_compact_round_trip(select_music_artists(connection, MusicArtistQuery::All{}));
  } else if constexpr (std::is_same_v<Record, Album>) {
    check_compact_round_trip(select_music_albums(connection, MusicAlbumQuery::All{}));
  } else if constexpr (std::is_same_v<Record, Track>) {
    check_compact_round_trip(select_music_tracks(connection, MusicTrackQuery::All{}));
  } else if constexpr (std::is_same_v<Record, Show>) {
    check_compact_round_trip(select_shows(connection, ShowQuery::All{}));
  }
}

template <class Record>
void check_list(ByteView bytes) {
  auto records = decode_compact<std::vector<Record>>(bytes);
  if (!records) return;
  check_compact_round_trip(*records);
  sqlite3* connection = catalogue();
  execute_fixed_statement(connection, "BEGIN;");
  for (const Record& record : *records) {
    // A refused row is an answer like any other; only a crash is a finding.
    (void)insert_stored_record(connection, record);
  }
  check_written_back<Record>(connection);
  execute_fixed_statement(connection, "ROLLBACK;");
}

template <class T>
void check_value(ByteView bytes) {
  auto value = decode_compact<T>(bytes);
  if (value) check_compact_round_trip(*value);
}

void check_show_metadata(ByteView bytes) {
  auto decode = [](ByteView in) {
    Reader reader(in);
    return decode_show_metadata(reader);
  };
  auto encode = [](const ShowMetadata& metadata) {
    Bytes out;
    encode_show_metadata(metadata, out);
    return out;
  };
  auto metadata = decode(bytes);
  if (metadata) check_round_trip(*metadata, encode, decode);
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  using namespace quorvel::fuzz;
  if (size == 0) return 0;
  const ByteView bytes = input_bytes(data + 1, size - 1);
  switch (data[0] % 15) {
    case 0: check_list<Key>(bytes); break;
    case 1: check_list<Image>(bytes); break;
    case 2: check_list<Video>(bytes); break;
    case 3: check_list<Artist>(bytes); break;
    case 4: check_list<Album>(bytes); break;
    case 5: check_list<Track>(bytes); break;
    case 6: check_list<photos::Photo>(bytes); break;
    case 7: check_list<photos::Album>(bytes); break;
    case 8: check_list<Show>(bytes); break;
    case 9: check_value<SettingKeyMap>(bytes); break;
    case 10: check_value<std::optional<Bytes>>(bytes); break;
    case 11: check_value<std::optional<DevicePairingMap>>(bytes); break;
    // A local reference's path and a remote reference, as blocks hold them.
    case 12: check_value<std::string>(bytes); break;
    case 13: check_value<PeerRemoteRef>(bytes); break;
    default: check_show_metadata(bytes); break;
  }
  return 0;
}
