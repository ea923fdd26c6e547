#include "db/sync.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/linux/fileio.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {

namespace {

// One step of the start-up runs in a transaction of its own: one commit per
// step instead of one per row, and a step that fails leaves none of its rows.
class StepTransaction {
 public:
  explicit StepTransaction(sqlite3* connection) : connection_(connection) {
    execute_fixed_statement(connection_, "BEGIN;");
  }
  ~StepTransaction() {
    if (open_) (void)execute_statement(connection_, "ROLLBACK;");
  }
  StepTransaction(const StepTransaction&) = delete;
  StepTransaction& operator=(const StepTransaction&) = delete;

  std::expected<void, StorageError> finish(std::expected<void, StorageError> outcome) {
    open_ = false;
    execute_fixed_statement(connection_, outcome ? "COMMIT;" : "ROLLBACK;");
    return outcome;
  }

 private:
  sqlite3* connection_;
  bool open_ = true;
};

template <class Record>
std::expected<void, StorageError> load_type(sqlite3* connection) {
  if (auto checked = check_model_version<Record>(connection); !checked) return checked;
  StepTransaction transaction(connection);
  return transaction.finish(load_record_list<Record>(connection));
}

// Each block goes in as it is decoded; the first one refused ends the step.
std::expected<void, StorageError> restore_block_rows(sqlite3* connection, const StoredHead& head) {
  StepTransaction transaction(connection);
  std::optional<StorageError> refused;
  head.for_each_block([&](Block&& block) {
    if (refused) return;
    if (auto inserted = insert_block_row(connection, block); !inserted) {
      refused = StorageError{
          StorageErrorKind::Refused,
          fmt::format("[block] the head file lists a block that cannot be restored: {}", inserted.error().message)};
    }
  });
  if (refused) return transaction.finish(std::unexpected(std::move(*refused)));
  return transaction.finish({});
}

}  // namespace

std::expected<bool, StorageError> load_catalogue_from_blocks(sqlite3* connection) {
  if (auto loaded = load_type<Key>(connection); !loaded) return std::unexpected(loaded.error());
  if (auto loaded = load_type<Image>(connection); !loaded) return std::unexpected(loaded.error());
  if (auto loaded = load_type<Video>(connection); !loaded) return std::unexpected(loaded.error());
  return load_music_records(connection);
}

std::expected<bool, StorageError> load_music_records(sqlite3* connection) {
  if (auto loaded = load_type<Artist>(connection); !loaded) return std::unexpected(loaded.error());
  if (auto loaded = load_type<Album>(connection); !loaded) return std::unexpected(loaded.error());
  if (auto loaded = load_type<Track>(connection); !loaded) return std::unexpected(loaded.error());
  return load_photo_and_show_records(connection);
}

std::expected<bool, StorageError> load_photo_and_show_records(sqlite3* connection) {
  if (auto loaded = load_type<photos::Photo>(connection); !loaded) return std::unexpected(loaded.error());
  if (auto loaded = load_type<photos::Album>(connection); !loaded) return std::unexpected(loaded.error());
  if (auto loaded = load_type<Show>(connection); !loaded) return std::unexpected(loaded.error());
  // Every list is of the current version or refused, so none is ever changed.
  return false;
}

namespace {

// A block with the top id (stored before such pushes were refused) is
// counted around: no new block gets that id, and counting on past it would
// wrap to the head file.
std::uint32_t counted_below_top(std::uint32_t id) { return id == kTopBlockId ? 0 : id; }

}  // namespace

std::uint32_t first_free_block_id(std::uint32_t largest_listed, const TypeIdMap& registry) {
  std::uint32_t largest = counted_below_top(largest_listed);
  for (const auto& [type_id, block_id] : registry) {
    largest = std::max({largest, std::uint32_t{type_id}, counted_below_top(block_id)});
  }
  return largest + 1;
}

std::uint32_t first_free_block_id(const std::vector<Block>& blocks, const TypeIdMap& registry) {
  std::uint32_t largest = 0;
  for (const Block& block : blocks) largest = std::max(largest, counted_below_top(block.id));
  return first_free_block_id(largest, registry);
}

std::expected<void, StorageError> init_catalogue(SqlCatalogue& catalogue) {
  if (catalogue.initialised) fatal("[sql] Already initialized!");
  auto head = read_stored_head();
  if (!head) {
    return std::unexpected(
        StorageError{StorageErrorKind::Unreadable,
                     fmt::format("[block] Existing index failed to deserialize head block due to error: {}",
                                 debug_string(head.error()))});
  }
  return init_catalogue(catalogue, std::move(*head));
}

std::expected<void, StorageError> init_catalogue(SqlCatalogue& catalogue, std::optional<StoredHead> head) {
  if (catalogue.initialised) fatal("[sql] Already initialized!");
  sqlite3* connection = catalogue.connection;
  // The load runs the same few statements once per stored row.
  StatementCache statements(connection);
  std::uint32_t largest_listed = 0;
  if (head) {
    if (auto restored = restore_block_rows(connection, *head); !restored) return restored;
    largest_listed = head->largest_block_id();
    // The table holds the blocks now; freed here, the head's memory serves
    // the lists instead of the process growing by as much again.
    head.reset();
  }
  std::optional<TypeIdMap> registry = type_id_registry();
  if (!registry) fatal("Missing TypeID registry,\n\t\t\tmissing call to `init_registry_of_type_ids` on startup!");
  id_allocator().set_next_id(kTypeIdBlocks, first_free_block_id(largest_listed, *registry));

  auto changed = load_catalogue_from_blocks(connection);
  if (!changed) return std::unexpected(changed.error());
  if (*changed) {
    if (auto written = write_head_block_index(connection); !written) return written;
  }
  catalogue.initialised = true;
  return {};
}

std::vector<std::uint16_t> registration_type_ids(std::vector<std::uint16_t> table_type_ids) {
  table_type_ids.push_back(kTypeIdSettings);
  table_type_ids.push_back(kTypeIdReserved6);
  return table_type_ids;
}

std::expected<void, StorageError> start_storage(OpenedCatalogue& opened) {
  auto head = init_registry_from_head_file(registration_type_ids(opened.type_ids));
  if (!head) return std::unexpected(std::move(head.error()));
  return init_catalogue(opened.catalogue, std::move(*head));
}

std::expected<SqlCatalogue, StorageError> open_and_start_storage() {
  if (auto held = hold_data_folder(); !held) {
    return std::unexpected(StorageError{StorageErrorKind::Refused, held.error().message()});
  }
  OpenedCatalogue opened = open_catalogue();
  if (auto started = start_storage(opened); !started) return std::unexpected(started.error());
  return opened.catalogue;
}

}  // namespace quorvel
