#include "db/pdb.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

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

struct BlockIndexV0 {
  std::vector<BlockV0> blocks;
  std::optional<std::uint32_t> next_index;

  QUORVEL_RECORD(BlockIndexV0, blocks, next_index)
};

struct HeadBlockIndexV0 {
  TypeIdMap registered_type_ids_to_block_ids;
  BlockIndexV0 index;
  std::optional<std::uint32_t> tail;

  QUORVEL_RECORD(HeadBlockIndexV0, registered_type_ids_to_block_ids, index, tail)
};

constexpr std::string_view kUnknownHeadVersion = "Unhandled version number, requires migration of head.";

constexpr std::string_view kMissingRegistry =
    "Missing TypeID registry,\n\t\t\tmissing call to `init_registry_of_type_ids` on startup!";

HeadBlockIndex from_version_0(HeadBlockIndexV0 old) {
  HeadBlockIndex head;
  head.registered_type_ids_to_block_ids = std::move(old.registered_type_ids_to_block_ids);
  head.index.blocks.reserve(old.index.blocks.size());
  for (const BlockV0& v0 : old.index.blocks) {
    // Version-0 pages are dropped along with the version.
    Block block;
    block.id = v0.id;
    block.stored_byte_length = v0.stored_byte_length;
    block.last_modified_date = v0.last_modified_date;
    block.reserved_model = v0.reserved_model;
    block.reserved_flags = v0.reserved_flags;
    head.index.blocks.push_back(std::move(block));
  }
  return head;
}

// Serialises every head write in the process.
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

}  // namespace

// ---- the head file ------------------------------------------------------------

std::string_view decode_error_name(DecodeError error) {
  switch (error) {
    case DecodeError::TruncatedInput: return "TruncatedInput";
    case DecodeError::OverlongVarint: return "OverlongVarint";
    case DecodeError::InvalidBool: return "InvalidBool";
    case DecodeError::InvalidOptionTag: return "InvalidOptionTag";
    case DecodeError::InvalidUtf8: return "InvalidUtf8";
    case DecodeError::InvalidValue: return "InvalidValue";
  }
  return "Unknown";
}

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
  if (bytes.empty()) return std::unexpected(HeadReadError{std::string("the head file is empty")});
  if (bytes.size() < 2) {
    return std::unexpected(HeadReadError{std::string("the head file is shorter than its version word")});
  }
  const std::uint16_t version = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
  ByteView rest = bytes.subspan(2);
  if (version == 1) {
    auto head = decode_compact<HeadBlockIndex>(rest);
    if (!head) return std::unexpected(HeadReadError{head.error()});
    return std::move(*head);
  }
  if (version == 0) {
    auto old = decode_compact<HeadBlockIndexV0>(rest);
    if (!old) return std::unexpected(HeadReadError{old.error()});
    return from_version_0(std::move(*old));
  }
  return std::unexpected(HeadReadError{std::string(kUnknownHeadVersion)});
}

std::expected<std::optional<HeadBlockIndex>, HeadReadError> read_head_block_index() {
  auto bytes = read_block_file(kHeadBlockId);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<HeadBlockIndex>();
    return std::unexpected(
        HeadReadError{fmt::format("the head file cannot be read: {}", bytes.error().message())});
  }
  auto head = decode_head_file(*bytes);
  if (!head) return std::unexpected(head.error());
  return std::optional<HeadBlockIndex>(std::move(*head));
}

std::expected<void, StorageError> write_head_block_index(sqlite3* connection) {
  std::lock_guard lock(head_write_mutex());
  HeadBlockIndex head;
  head.index.blocks = select_blocks(connection, BlockFilter::All);
  head.registered_type_ids_to_block_ids = registry_or_fatal();
  if (!write_block_file(kHeadBlockId, encode_head_file(head))) {
    return std::unexpected(StorageError{"[block] failed to write index block to store"});
  }
  return {};
}

// ---- the type registry -----------------------------------------------------------

TypeIdMap build_type_id_registry(const std::vector<std::uint16_t>& type_ids,
                                 const std::optional<HeadBlockIndex>& head) {
  TypeIdMap registry;
  if (!head) {
    std::uint32_t next = 1;
    for (std::uint16_t type_id : type_ids) registry.emplace(type_id, next++);
    return registry;
  }
  const TypeIdMap& stored = head->registered_type_ids_to_block_ids;
  const bool complete =
      std::all_of(type_ids.begin(), type_ids.end(), [&](std::uint16_t type_id) { return stored.contains(type_id); });
  if (complete) return stored;

  // A missing type gets an id above every block the head lists and every
  // block its map names, so that it can share a block with no other list.
  std::uint32_t largest = 0;
  for (const Block& block : head->index.blocks) largest = std::max(largest, block.id);
  for (const auto& [type_id, block_id] : stored) largest = std::max(largest, block_id);
  for (std::uint16_t type_id : type_ids) {
    auto found = stored.find(type_id);
    registry.insert_or_assign(type_id, found != stored.end() ? found->second : ++largest);
  }
  return registry;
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

std::expected<void, StorageError> init_registry_of_type_ids(const std::vector<std::uint16_t>& type_ids) {
  auto head = read_head_block_index();
  if (!head) {
    return std::unexpected(
        StorageError{fmt::format("Failed to read_head_block_index result=Err({})", debug_string(head.error()))});
  }
  set_type_id_registry(build_type_id_registry(type_ids, *head));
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

}  // namespace quorvel
