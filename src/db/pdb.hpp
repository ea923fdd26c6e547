#pragma once
// Typed persistence over the block store: the head file that lists every block
// and names the list block of each record type, the process-wide registry of
// those list blocks, and the stored record lists of the catalogue's tables.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/album.hpp"
#include "audio/artist.hpp"
#include "audio/track.hpp"
#include "encoding/compact.hpp"
#include "photos/album.hpp"
#include "photos/photo.hpp"
#include "shows/show.hpp"
#include "storage/block.hpp"
#include "storage/image.hpp"
#include "storage/keychain.hpp"
#include "storage/video.hpp"

namespace quorvel {

// ---- record type ids --------------------------------------------------------

inline constexpr std::uint16_t kTypeIdBlocks = 1;
inline constexpr std::uint16_t kTypeIdImages = 2;
inline constexpr std::uint16_t kTypeIdSettings = 3;
inline constexpr std::uint16_t kTypeIdVideos = 4;
inline constexpr std::uint16_t kTypeIdKeys = 5;
// Registered and given a block; nothing looks it up.
inline constexpr std::uint16_t kTypeIdReserved6 = 6;
inline constexpr std::uint16_t kTypeIdPhotos = 100;
inline constexpr std::uint16_t kTypeIdPhotoAlbums = 101;
inline constexpr std::uint16_t kTypeIdMusicTracks = 200;
inline constexpr std::uint16_t kTypeIdMusicAlbums = 202;
inline constexpr std::uint16_t kTypeIdMusicArtists = 203;
inline constexpr std::uint16_t kTypeIdShows = 300;

// ---- the head file ------------------------------------------------------------

using TypeIdMap = std::map<std::uint16_t, std::uint32_t>;

struct BlockIndex {
  std::vector<Block> blocks;
  // Always written absent; ignored when read.
  std::optional<std::uint32_t> next_index;

  QUORVEL_RECORD(BlockIndex, blocks, next_index)
};

struct HeadBlockIndex {
  TypeIdMap registered_type_ids_to_block_ids;
  BlockIndex index;
  // Always written absent; ignored when read.
  std::optional<std::uint32_t> tail;

  QUORVEL_RECORD(HeadBlockIndex, registered_type_ids_to_block_ids, index, tail)
};

// The format version word written before the encoded index; 0 is still read.
inline constexpr std::uint16_t kHeadFormatVersion = 1;

// Why a head file could not be read: a decoding failure, or a text.
struct HeadReadError {
  std::variant<DecodeError, std::string> reason;

  friend bool operator==(const HeadReadError&, const HeadReadError&) = default;
};

// The reason as a debug value: the decoding failure's kind, or the quoted text.
std::string debug_string(const HeadReadError& error);

// The head file's bytes for an index, and back. A file that exists but is
// empty, shorter than its version word or unreadable is damaged, not absent:
// taking it for a first start would overwrite the stored lists with empty ones.
Bytes encode_head_file(const HeadBlockIndex& head);
std::expected<HeadBlockIndex, HeadReadError> decode_head_file(ByteView bytes);

// None when there is no head file (a first start).
std::expected<std::optional<HeadBlockIndex>, HeadReadError> read_head_block_index();

// A head file as the start-up reads it: the registry decoded and the whole
// index checked, but the blocks left encoded, so that they go into the
// catalogue one at a time instead of all being held decoded at once.
// `decode_head_file` is its blocks gathered into a list.
class StoredHead {
 public:
  static std::expected<StoredHead, HeadReadError> read(Bytes bytes);

  const TypeIdMap& registered_type_ids_to_block_ids() const { return registry_; }
  std::uint64_t block_count() const { return block_count_; }
  // The largest block id listed, leaving out `kTopBlockId`; 0 when none.
  std::uint32_t largest_block_id() const { return largest_block_id_; }
  // Hands over each listed block in order, decoded as it is handed over.
  void for_each_block(const std::function<void(Block&&)>& visit) const;

 private:
  Bytes bytes_;
  std::uint16_t version_ = kHeadFormatVersion;
  // Where the first block starts in `bytes_`.
  std::size_t blocks_at_ = 0;
  std::uint64_t block_count_ = 0;
  TypeIdMap registry_;
  std::uint32_t largest_block_id_ = 0;
};

// The head file read and checked; none when there is none (a first start).
std::expected<std::optional<StoredHead>, HeadReadError> read_stored_head();

// Writes the head file from the `blocks` table and the registry. One
// process-wide lock spans the listing, the encoding and the write, so that the
// last head written is always the one that listed last.
// Leaves out the blocks of a `BlockWriteScope` that has not stored them yet.
std::expected<void, StorageError> write_head_block_index(sqlite3* connection);

// Ends the block writes of this thread's `BlockWriteScope` (a fault of this
// program without one): the head file, written from the table as above but
// naming the scope's new blocks too, goes into the scope's batch, and the
// batch is committed, so that the lists written in the scope and the head
// are stored as one step.
std::expected<void, StorageError> commit_block_writes(sqlite3* connection);

// ---- the type registry -----------------------------------------------------------

// Reads the head file and sets the registry from it (or from the defaults on
// a first start). A registry that is already set stays as it is. A head file
// that cannot be read is a failure with its reason.
std::expected<void, StorageError> init_registry_of_type_ids(const std::vector<std::uint16_t>& type_ids);
// The same, handing back the head it read (none on a first start), so that
// the catalogue load need not read and check the same file a second time.
std::expected<std::optional<StoredHead>, StorageError> init_registry_from_head_file(
    const std::vector<std::uint16_t>& type_ids);

// The registry that a head (or no head) gives for the registration list.
TypeIdMap build_type_id_registry(const std::vector<std::uint16_t>& type_ids, const std::optional<HeadBlockIndex>& head);
TypeIdMap build_type_id_registry(const std::vector<std::uint16_t>& type_ids, const std::optional<StoredHead>& head);

// Sets the registry when it is not yet set; false when it was.
bool set_type_id_registry(TypeIdMap registry);
// A copy of the registry; none before it is set.
std::optional<TypeIdMap> type_id_registry();
// Forgets the registry, so that a test can start the storage afresh.
void reset_type_id_registry_for_testing();

// The block holding a type's list. Before the registry is set, or for a type
// it does not hold, a fault of this program.
std::uint32_t registered_block_id(std::uint16_t type_id);
std::uint32_t registered_block_id_blocks();
std::uint32_t registered_block_id_keys();
std::uint32_t registered_block_id_images();
std::uint32_t registered_block_id_videos();
std::uint32_t registered_block_id_music_artists();
std::uint32_t registered_block_id_music_albums();
std::uint32_t registered_block_id_music_tracks();
std::uint32_t registered_block_id_photos();
std::uint32_t registered_block_id_photo_albums();
std::uint32_t registered_block_id_shows();
std::uint32_t registered_block_id_settings();

// Whether the type's list block has a row.
bool has_type_block(sqlite3* connection, std::uint16_t type_id);
bool has_keys_block(sqlite3* connection);
bool has_images_block(sqlite3* connection);
bool has_videos_block(sqlite3* connection);
bool has_music_artists_block(sqlite3* connection);
bool has_music_albums_block(sqlite3* connection);
bool has_music_tracks_block(sqlite3* connection);
bool has_photos_block(sqlite3* connection);
bool has_photo_albums_block(sqlite3* connection);
bool has_shows_block(sqlite3* connection);

// ---- stored record lists -------------------------------------------------------------

// Every stored list is written under this data-model version; a list of any
// other version cannot be read.
inline constexpr std::uint16_t kCurrentListModelVersion = 0;

// The catalogue rows of one stored record.
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const Key& key);
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const Image& image);
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const Video& video);
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const Artist& artist);
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const Album& album);
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const Track& track);
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const photos::Photo& photo);
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const photos::Album& album);
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const Show& show);


// Fails when the type's list block was written under another data-model
// version; passes when there is no list block.
template <class Record>
std::expected<void, StorageError> check_model_version(sqlite3* connection);

// Inserts every record of the type's stored list, in stored order, and sets
// the type's next id: the largest id + 1, leaving out a record with
// `kTopRowId`; 0 when no other record was loaded. A missing list file loads
// as empty; one that cannot be read, that does not decode or whose rows the
// catalogue refuses is a failure (not decoding reported first), after which
// the rows already inserted are the caller's transaction to take back.
template <class Record>
std::expected<void, StorageError> load_record_list(sqlite3* connection);

// Writes the whole table of the type into its list block, creating the block
// when it does not exist; nothing is written for an empty table without one.
// The head file is the caller's to rewrite.
std::expected<void, StorageError> persist_all_images(sqlite3* connection);
std::expected<void, StorageError> persist_all_videos(sqlite3* connection);
std::expected<void, StorageError> persist_all_music_artists(sqlite3* connection);
std::expected<void, StorageError> persist_all_music_albums(sqlite3* connection);
std::expected<void, StorageError> persist_all_music_tracks(sqlite3* connection);
std::expected<void, StorageError> persist_all_shows(sqlite3* connection);
// The same for the tracks, which are read a row at a time and each handed to
// `listed` as it goes into the list.
std::expected<void, StorageError> persist_all_music_tracks(sqlite3* connection,
                                                           const std::function<void(const Track&)>& listed);

}  // namespace quorvel
