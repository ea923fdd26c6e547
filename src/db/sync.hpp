#pragma once
// Bringing the catalogue to its running state at start-up: the blocks of the
// head file, the block-id counter and every stored record list, loaded into
// the empty in-memory catalogue in dependency order.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "db/pdb.hpp"
#include "db/sql.hpp"
#include "storage/block.hpp"

namespace quorvel {

// Loads the nine stored record lists, each type complete before the next:
// keys, images, videos (here), then the music records, then photos, photo
// albums and shows, so that every row finds the rows it refers to. True when
// the load changed a stored list and the head file must be written again.
std::expected<bool, StorageError> load_catalogue_from_blocks(sqlite3* connection);
std::expected<bool, StorageError> load_music_records(sqlite3* connection);
std::expected<bool, StorageError> load_photo_and_show_records(sqlite3* connection);

// The next block id after a head's blocks and a registry: above every block
// id either names, but for `kTopBlockId`, and every registered type id.
// `kTopBlockId` itself when the ids have run out.
std::uint32_t first_free_block_id(const std::vector<Block>& blocks, const TypeIdMap& registry);
// The same from the largest block id listed.
std::uint32_t first_free_block_id(std::uint32_t largest_listed, const TypeIdMap& registry);

// Fills the `blocks` table from the head file, seeds the block-id counter and
// loads every stored list. Runs once per catalogue (a second run is a fault
// of this program); writes no head file. Damaged stored data is a failure.
std::expected<void, StorageError> init_catalogue(SqlCatalogue& catalogue);
// The same on a head file already read (none on a first start).
std::expected<void, StorageError> init_catalogue(SqlCatalogue& catalogue, std::optional<StoredHead> head);

// The registration list of the type registry: the catalogue's table type ids
// followed by the settings (3) and the reserved type 6.
std::vector<std::uint16_t> registration_type_ids(std::vector<std::uint16_t> table_type_ids);

// The storage start-up in its fixed order: the type registry from the head
// file, then `init_catalogue`, on a catalogue just opened.
std::expected<void, StorageError> start_storage(OpenedCatalogue& opened);

// Takes the data folder's lock for the process (`hold_data_folder`; refused
// while another process holds the folder), opens the process's catalogue and
// runs `start_storage` on it.
std::expected<SqlCatalogue, StorageError> open_and_start_storage();

}  // namespace quorvel
