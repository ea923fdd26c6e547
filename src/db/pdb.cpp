#include "db/pdb.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/media_statements.hpp"
#include "platform/linux/fileio.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {

namespace {

// A block as version 0 of the head file wrote it: without inline content.
struct BlockV0 {
  std::uint32_t id = 0;
  std::uint64_t stored_byte_length = 0;
  DateTime last_modified_date;
  std::uint16_t reserved_model = 0;
  std::uint16_t reserved_flags = 0;
  std::optional<std::vector<Page>> pages;

  QUORVEL_RECORD(BlockV0, id, stored_byte_length, last_modified_date, reserved_model, reserved_flags, pages)
};

constexpr std::string_view kUnknownHeadVersion = "Unhandled version number, requires migration of head.";

constexpr std::string_view kMissingRegistry =
    "Missing TypeID registry,\n\t\t\tmissing call to `init_registry_of_type_ids` on startup!";

// Version-0 pages are dropped along with the version.
Block from_version_0(const BlockV0& v0) {
  Block block;
  block.id = v0.id;
  block.stored_byte_length = v0.stored_byte_length;
  block.last_modified_date = v0.last_modified_date;
  block.reserved_model = v0.reserved_model;
  block.reserved_flags = v0.reserved_flags;
  return block;
}

// A block with the top id (stored before such pushes were refused) is
// counted around wherever the next free id is worked out: counting on from
// it would wrap to the head file and the first lists.
std::uint32_t below_top(std::uint32_t id) { return id == kTopBlockId ? 0 : id; }

// Serialises every head write in the process. Taken last of the data-folder,
// settings and head-write locks (the order is written beside the data-folder
// lock in app/app/app.hpp).
std::mutex& head_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The registry is written once at start-up and read by any task without a
// lock, so it is published through an atomic pointer. Every map ever set is
// kept until exit, so a pointer read just before a test's reset stays valid.
std::atomic<const TypeIdMap*> g_registry{nullptr};

std::mutex& registry_set_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::unique_ptr<TypeIdMap>>& registry_store() {
  static std::vector<std::unique_ptr<TypeIdMap>> store;
  return store;
}

const TypeIdMap& registry_or_fatal() {
  const TypeIdMap* registry = g_registry.load(std::memory_order_acquire);
  if (!registry) fatal(std::string(kMissingRegistry));
  return *registry;
}

std::string byte_list(const Bytes& bytes) {
  std::vector<unsigned> values(bytes.begin(), bytes.end());
  return fmt::format("[{}]", fmt::join(values, ", "));
}

// Stores a type's encoded list; nothing for an empty one without a block.
std::expected<void, StorageError> store_list(sqlite3* connection, std::uint16_t type_id, bool empty,
                                             const Bytes& bytes) {
  const std::uint32_t block_id = registered_block_id(type_id);
  // One lookup serves as both the existence test and the fetch, so a row
  // removed in between cannot leave the list with no block to go into.
  std::optional<Block> block = get_block(connection, block_id);
  if (!block && empty) return {};
  const DateTime now = DateTime::now();
  if (block) return set_block_bytes(connection, *block, bytes, kCurrentListModelVersion, now);
  auto created = create_block(connection, block_id, bytes, kCurrentListModelVersion, now);
  if (!created) return std::unexpected(created.error());
  return {};
}

template <class Record>
std::expected<void, StorageError> persist_all(sqlite3* connection, const std::vector<Record>& records) {
  return store_list(connection, Record::type_id, records.empty(), encode_compact(records));
}

}  // namespace

// ---- the head file ------------------------------------------------------------

std::string debug_string(const HeadReadError& error) {
  if (const auto* kind = std::get_if<DecodeError>(&error.reason)) return std::string(decode_error_name(*kind));
  return debug_quote(std::get<std::string>(error.reason));
}

Bytes encode_head_file(const HeadBlockIndex& head) {
  Writer w;
  w.u8(static_cast<std::uint8_t>(kHeadFormatVersion & 0xFF));
  w.u8(static_cast<std::uint8_t>(kHeadFormatVersion >> 8));
  w.put(head);
  return w.take();
}

std::expected<HeadBlockIndex, HeadReadError> decode_head_file(ByteView bytes) {
  auto stored = StoredHead::read(Bytes(bytes.begin(), bytes.end()));
  if (!stored) return std::unexpected(std::move(stored.error()));
  HeadBlockIndex head;
  head.registered_type_ids_to_block_ids = stored->registered_type_ids_to_block_ids();
  head.index.blocks.reserve(stored->block_count());
  stored->for_each_block([&](Block&& block) { head.index.blocks.push_back(std::move(block)); });
  return head;
}

namespace {

// The head file's bytes; none when there is no head file.
std::expected<std::optional<Bytes>, HeadReadError> read_head_file() {
  auto bytes = read_block_file(kHeadBlockId);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<Bytes>();
    return std::unexpected(
        HeadReadError{fmt::format("the head file cannot be read: {}", bytes.error().message())});
  }
  return std::optional<Bytes>(std::move(*bytes));
}

// Reads the index that follows the version word up to its blocks, checks
// every block (handing each to `visit`) and what follows them, as the
// decoding of the whole index would.
template <class StoredBlock, class Visit>
void read_index(Reader& reader, TypeIdMap& registry, std::uint64_t& count, std::size_t& blocks_at, Visit&& visit) {
  registry = reader.read<TypeIdMap>();
  count = reader.count();
  blocks_at = reader.position();
  StoredBlock block;
  for (std::uint64_t i = 0; i < count; ++i) {
    reader.get(block);
    visit(block);
  }
  (void)reader.read<std::optional<std::uint32_t>>();  // the index's next_index
  (void)reader.read<std::optional<std::uint32_t>>();  // the tail
}

}  // namespace

std::expected<std::optional<HeadBlockIndex>, HeadReadError> read_head_block_index() {
  auto bytes = read_head_file();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<HeadBlockIndex>();
  auto head = decode_head_file(**bytes);
  if (!head) return std::unexpected(head.error());
  return std::optional<HeadBlockIndex>(std::move(*head));
}

std::expected<StoredHead, HeadReadError> StoredHead::read(Bytes bytes) {
  if (bytes.empty()) return std::unexpected(HeadReadError{std::string("the head file is empty")});
  if (bytes.size() < 2) {
    return std::unexpected(HeadReadError{std::string("the head file is shorter than its version word")});
  }
  StoredHead head;
  head.version_ = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
  if (head.version_ != 0 && head.version_ != 1) {
    return std::unexpected(HeadReadError{std::string(kUnknownHeadVersion)});
  }
  Reader reader(ByteView(bytes).subspan(2));
  std::uint32_t largest = 0;
  try {
    if (head.version_ == 1) {
      read_index<Block>(reader, head.registry_, head.block_count_, head.blocks_at_,
                        [&](const Block& block) { largest = std::max(largest, below_top(block.id)); });
    } else {
      read_index<BlockV0>(reader, head.registry_, head.block_count_, head.blocks_at_,
                          [&](const BlockV0& block) { largest = std::max(largest, below_top(block.id)); });
    }
  } catch (const DecodeFailure& failure) {
    return std::unexpected(HeadReadError{failure.kind});
  }
  head.blocks_at_ += 2;
  head.largest_block_id_ = largest;
  head.bytes_ = std::move(bytes);
  return head;
}

void StoredHead::for_each_block(const std::function<void(Block&&)>& visit) const {
  Reader reader(ByteView(bytes_).subspan(blocks_at_));
  try {
    for (std::uint64_t i = 0; i < block_count_; ++i) {
      if (version_ == 1) {
        visit(reader.read<Block>());
      } else {
        visit(from_version_0(reader.read<BlockV0>()));
      }
    }
  } catch (const DecodeFailure&) {
    fatal("[pdb] a head file that was read whole no longer decodes");
  }
}

std::expected<std::optional<StoredHead>, HeadReadError> read_stored_head() {
  auto bytes = read_head_file();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<StoredHead>();
  auto head = StoredHead::read(std::move(**bytes));
  if (!head) return std::unexpected(std::move(head.error()));
  return std::optional<StoredHead>(std::move(*head));
}

namespace {

// The bytes of `encode_head_file`, made block by block as the table lists
// them: a large catalogue's blocks are never all held at once. With
// `leave_out_uncommitted`, the blocks of a scope that has not stored them
// yet are not named.
Bytes listed_head_file(sqlite3* connection, bool leave_out_uncommitted) {
  Writer listed;
  std::uint64_t count = 0;
  // Encoding runs no statement, so the blocks are encoded as they are read.
  visit_block_rows(connection, BlockFilter::All, [&](const Block& block) {
    if (leave_out_uncommitted && is_uncommitted_block(block.id)) return;
    listed.put(block);
    ++count;
  });
  const TypeIdMap& registry = registry_or_fatal();
  Writer head;
  head.u8(static_cast<std::uint8_t>(kHeadFormatVersion & 0xFF));
  head.u8(static_cast<std::uint8_t>(kHeadFormatVersion >> 8));
  head.put(registry);
  head.count(count);
  head.raw(listed.data());
  listed = Writer();
  const std::optional<std::uint32_t> absent;
  head.put(absent, absent);  // the index's next_index, then the tail
  return head.take();
}

StorageError head_write_failed(std::error_code cause) {
  return StorageError::caused_by(StorageErrorKind::WriteFailed, "[block] failed to write index block to store", cause);
}

}  // namespace

std::expected<void, StorageError> write_head_block_index(sqlite3* connection) {
  std::lock_guard lock(head_write_mutex());
  auto written = write_block_file(kHeadBlockId, listed_head_file(connection, true));
  if (!written) return std::unexpected(head_write_failed(written.error()));
  return {};
}

std::expected<void, StorageError> commit_block_writes(sqlite3* connection) {
  BlockWriteScope* scope = BlockWriteScope::current();
  if (!scope) fatal("[pdb] block writes committed outside a write scope");
  std::lock_guard lock(head_write_mutex());
  // One scope lives at a time, so every block left out of others' heads is
  // this one's own, and this head names them all.
  auto written = scope->batch().stage(kHeadBlockId, listed_head_file(connection, false));
  if (written) written = scope->batch().commit();
  if (!written) return std::unexpected(head_write_failed(written.error()));
  scope->forget_created();
  return {};
}

// ---- the type registry -----------------------------------------------------------

namespace {

// `stored` and `largest_listed` are the head's map and its largest block id
// below the top; no map for a first start.
TypeIdMap registry_for(const std::vector<std::uint16_t>& type_ids, const TypeIdMap* stored,
                       std::uint32_t largest_listed) {
  TypeIdMap registry;
  if (!stored) {
    std::uint32_t next = 1;
    for (std::uint16_t type_id : type_ids) registry.emplace(type_id, next++);
    return registry;
  }
  const bool complete =
      std::all_of(type_ids.begin(), type_ids.end(), [&](std::uint16_t type_id) { return stored->contains(type_id); });
  if (complete) return *stored;

  // A missing type gets an id above every block the head lists and every
  // block its map names, so that it can share a block with no other list.
  std::uint32_t largest = largest_listed;
  for (const auto& [type_id, block_id] : *stored) largest = std::max(largest, below_top(block_id));
  for (std::uint16_t type_id : type_ids) {
    auto found = stored->find(type_id);
    registry.insert_or_assign(type_id, found != stored->end() ? found->second : ++largest);
  }
  return registry;
}

}  // namespace

TypeIdMap build_type_id_registry(const std::vector<std::uint16_t>& type_ids,
                                 const std::optional<HeadBlockIndex>& head) {
  if (!head) return registry_for(type_ids, nullptr, 0);
  std::uint32_t largest = 0;
  for (const Block& block : head->index.blocks) largest = std::max(largest, below_top(block.id));
  return registry_for(type_ids, &head->registered_type_ids_to_block_ids, largest);
}

TypeIdMap build_type_id_registry(const std::vector<std::uint16_t>& type_ids, const std::optional<StoredHead>& head) {
  if (!head) return registry_for(type_ids, nullptr, 0);
  return registry_for(type_ids, &head->registered_type_ids_to_block_ids(), head->largest_block_id());
}

bool set_type_id_registry(TypeIdMap registry) {
  std::lock_guard lock(registry_set_mutex());
  if (g_registry.load(std::memory_order_acquire)) return false;
  registry_store().push_back(std::make_unique<TypeIdMap>(std::move(registry)));
  g_registry.store(registry_store().back().get(), std::memory_order_release);
  return true;
}

std::optional<TypeIdMap> type_id_registry() {
  const TypeIdMap* registry = g_registry.load(std::memory_order_acquire);
  if (!registry) return std::nullopt;
  return *registry;
}

void reset_type_id_registry_for_testing() {
  std::lock_guard lock(registry_set_mutex());
  g_registry.store(nullptr, std::memory_order_release);
}

std::expected<std::optional<StoredHead>, StorageError> init_registry_from_head_file(
    const std::vector<std::uint16_t>& type_ids) {
  auto head = read_stored_head();
  if (!head) {
    return std::unexpected(
        StorageError{StorageErrorKind::Unreadable,
                     fmt::format("Failed to read_head_block_index result=Err({})", debug_string(head.error()))});
  }
  set_type_id_registry(build_type_id_registry(type_ids, *head));
  return std::move(*head);
}

std::expected<void, StorageError> init_registry_of_type_ids(const std::vector<std::uint16_t>& type_ids) {
  auto head = init_registry_from_head_file(type_ids);
  if (!head) return std::unexpected(std::move(head.error()));
  return {};
}

std::uint32_t registered_block_id(std::uint16_t type_id) {
  const TypeIdMap& registry = registry_or_fatal();
  auto found = registry.find(type_id);
  if (found == registry.end()) fatal(fmt::format("[pdb] type id {} is not registered", type_id));
  return found->second;
}

std::uint32_t registered_block_id_blocks() { return registered_block_id(kTypeIdBlocks); }
std::uint32_t registered_block_id_keys() { return registered_block_id(kTypeIdKeys); }
std::uint32_t registered_block_id_images() { return registered_block_id(kTypeIdImages); }
std::uint32_t registered_block_id_videos() { return registered_block_id(kTypeIdVideos); }
std::uint32_t registered_block_id_music_artists() { return registered_block_id(kTypeIdMusicArtists); }
std::uint32_t registered_block_id_music_albums() { return registered_block_id(kTypeIdMusicAlbums); }
std::uint32_t registered_block_id_music_tracks() { return registered_block_id(kTypeIdMusicTracks); }
std::uint32_t registered_block_id_photos() { return registered_block_id(kTypeIdPhotos); }
std::uint32_t registered_block_id_photo_albums() { return registered_block_id(kTypeIdPhotoAlbums); }
std::uint32_t registered_block_id_shows() { return registered_block_id(kTypeIdShows); }
std::uint32_t registered_block_id_settings() { return registered_block_id(kTypeIdSettings); }

bool has_type_block(sqlite3* connection, std::uint16_t type_id) {
  return select_blocks(connection, BlockFilter::ById, registered_block_id(type_id)).size() == 1;
}

bool has_keys_block(sqlite3* connection) { return has_type_block(connection, kTypeIdKeys); }
bool has_images_block(sqlite3* connection) { return has_type_block(connection, kTypeIdImages); }
bool has_videos_block(sqlite3* connection) { return has_type_block(connection, kTypeIdVideos); }
bool has_music_artists_block(sqlite3* connection) { return has_type_block(connection, kTypeIdMusicArtists); }
bool has_music_albums_block(sqlite3* connection) { return has_type_block(connection, kTypeIdMusicAlbums); }
bool has_music_tracks_block(sqlite3* connection) { return has_type_block(connection, kTypeIdMusicTracks); }
bool has_photos_block(sqlite3* connection) { return has_type_block(connection, kTypeIdPhotos); }
bool has_photo_albums_block(sqlite3* connection) { return has_type_block(connection, kTypeIdPhotoAlbums); }
bool has_shows_block(sqlite3* connection) { return has_type_block(connection, kTypeIdShows); }

// ---- record statements ----------------------------------------------------------

std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const Key& key) {
  return insert_key_row(connection, key);
}
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const Image& image) {
  return insert_image_row(connection, image);
}
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const Video& video) {
  return insert_video_row(connection, video);
}
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const Artist& artist) {
  return insert_music_artist_row(connection, artist);
}
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const Album& album) {
  // The disc map is read with the album and dropped: the catalogue keeps none.
  return insert_music_album_row(connection, album);
}
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const Track& track) {
  return insert_music_track_row(connection, track);
}
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const photos::Photo& photo) {
  return insert_photo_row(connection, photo);
}
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const photos::Album& album) {
  return insert_photo_album_rows(connection, album);
}
std::expected<void, SqlError> insert_stored_record(sqlite3* connection, const Show& show) {
  return insert_show_row(connection, show);
}

// ---- stored record lists -------------------------------------------------------------

template <class Record>
std::expected<void, StorageError> check_model_version(sqlite3* connection) {
  std::optional<Block> block = get_block(connection, registered_block_id(Record::type_id));
  if (!block) return {};
  const std::int64_t distance =
      static_cast<std::int64_t>(kCurrentListModelVersion) - static_cast<std::int64_t>(block->reserved_model);
  if (distance == 0) return {};
  return std::unexpected(
      StorageError{StorageErrorKind::Unreadable,
                   fmt::format("[pdb] Upgrade distance != 0, but no other items exist in the version chain! (type {}, "
                               "distance {}, expected 0)",
                               Record::type_name, distance)});
}

template <class Record>
std::expected<void, StorageError> load_record_list(sqlite3* connection) {
  std::uint32_t next_id = 0;
  std::optional<Block> block = get_block(connection, registered_block_id(Record::type_id));
  if (block) {
    auto bytes = read_block_bytes(*block);
    if (!bytes && bytes.error().failure != BlockReadFailure::Missing) {
      // Loading it as empty would let the next persist overwrite the stored
      // list with only the rows made since.
      return std::unexpected(StorageError{
          StorageErrorKind::Unreadable, fmt::format("[pdb] failed to read the list block {} of type {}: {}", block->id,
                                                    Record::type_name, debug_string(bytes.error())),
          bytes.error().cause});
    }
    if (bytes) {
      // Each record goes in as soon as it is read, so that a list of
      // 100,000 is never held decoded. A refused row stops the inserts but
      // not the reading: a list that does not decode is reported as such,
      // whatever row came before the damage (the caller's transaction takes
      // back the rows already in).
      std::optional<StorageError> refused;
      std::optional<std::uint32_t> largest;
      auto read = for_each_compact_element<Record>(*bytes, [&](Record&& record) {
        if (refused) return;
        if (auto inserted = insert_stored_record(connection, record); !inserted) {
          refused = StorageError{StorageErrorKind::Refused,
                                 fmt::format("[pdb] failed to insert a stored {} with id {}: {}", Record::type_name,
                                             record.id, inserted.error().message)};
          return;
        }
        // The top id would make the counter wrap onto the stored rows; the
        // record keeps it, and new rows count on from the others.
        if (record.id != kTopRowId) largest = std::max(largest.value_or(0), record.id);
      });
      if (!read) {
        return std::unexpected(
            StorageError{StorageErrorKind::Unreadable,
                         fmt::format("[pdb] failed to deserialize items for type {} due to {} (buffer = {})!",
                                     Record::type_name, decode_error_name(read.error()), byte_list(*bytes))});
      }
      if (refused) return std::unexpected(std::move(*refused));
      if (largest) next_id = *largest + 1;
    }
  }
  id_allocator().set_next_id(Record::type_id, next_id);
  return {};
}

#define QUORVEL_STORED_LIST(Record)                                                        \
  template std::expected<void, StorageError> check_model_version<Record>(sqlite3*); \
  template std::expected<void, StorageError> load_record_list<Record>(sqlite3*);

QUORVEL_STORED_LIST(Key)
QUORVEL_STORED_LIST(Image)
QUORVEL_STORED_LIST(Video)
QUORVEL_STORED_LIST(Artist)
QUORVEL_STORED_LIST(Album)
QUORVEL_STORED_LIST(Track)
QUORVEL_STORED_LIST(photos::Photo)
QUORVEL_STORED_LIST(photos::Album)
QUORVEL_STORED_LIST(Show)

#undef QUORVEL_STORED_LIST

std::expected<void, StorageError> persist_all_images(sqlite3* connection) {
  return persist_all(connection, select_images(connection, ImageQuery::All{}));
}
std::expected<void, StorageError> persist_all_videos(sqlite3* connection) {
  return persist_all(connection, select_videos(connection, VideoQuery::All{}));
}
std::expected<void, StorageError> persist_all_music_artists(sqlite3* connection) {
  return persist_all(connection, select_music_artists(connection, MusicArtistQuery::All{}));
}
std::expected<void, StorageError> persist_all_music_albums(sqlite3* connection) {
  return persist_all(connection, select_music_albums(connection, MusicAlbumQuery::All{}));
}
std::expected<void, StorageError> persist_all_music_tracks(sqlite3* connection) {
  return persist_all_music_tracks(connection, [](const Track&) {});
}
std::expected<void, StorageError> persist_all_music_tracks(sqlite3* connection,
                                                           const std::function<void(const Track&)>& listed) {
  // The bytes of a whole list, with the tracks encoded as their rows come;
  // the count goes in front once known.
  Writer tracks;
  std::uint64_t count = 0;
  for_each_music_track(connection, MusicTrackQuery::All{}, [&](Track track) {
    tracks.put(track);
    ++count;
    listed(track);
  });
  Writer list;
  list.count(count);
  list.raw(tracks.data());
  tracks = Writer();
  return store_list(connection, Track::type_id, count == 0, list.take());
}
std::expected<void, StorageError> persist_all_shows(sqlite3* connection) {
  return persist_all(connection, select_shows(connection, ShowQuery::All{}));
}

}  // namespace quorvel
