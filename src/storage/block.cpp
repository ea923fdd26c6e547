#include "storage/block.hpp"

#include <atomic>

#include <fmt/format.h>

#include "platform/linux/fileio.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kSelectAll =
    "SELECT `id`, reserved_bits, `last_modified_date`, `stored_byte_length`, inline_content\n"
    "\t\t\t\t\tFROM blocks;";
constexpr std::string_view kSelectIdsAll = "SELECT `id` FROM blocks;";
constexpr std::string_view kSelectNonEmpty =
    "SELECT `id`, reserved_bits, `last_modified_date`, `stored_byte_length`, inline_content\n"
    "\t\t\t\t\tFROM blocks WHERE stored_byte_length > 0;";
constexpr std::string_view kSelectIdsWithoutFlag = "SELECT `id` FROM blocks WHERE (reserved_bits & ?1) = 0;";
constexpr std::string_view kSelectWithFlag =
    "SELECT id, reserved_bits, last_modified_date, stored_byte_length, inline_content\n"
    "\t\t\t\t\t\tFROM blocks WHERE (reserved_bits & ?1) = ?1;";
constexpr std::string_view kSelectIdsWithFlag = "SELECT id FROM blocks WHERE (reserved_bits & ?1) = ?1;";
constexpr std::string_view kSelectEmpty =
    "SELECT `id`, reserved_bits, `last_modified_date`, `stored_byte_length`, inline_content\n"
    "\t\t\t\t\tFROM blocks WHERE stored_byte_length = 0;";
constexpr std::string_view kSelectIdsEmpty = "SELECT `id` FROM blocks WHERE stored_byte_length = 0;";
constexpr std::string_view kSelectById =
    "SELECT `id`, reserved_bits, `last_modified_date`, `stored_byte_length`, inline_content\n"
    "\t\t\t\t\tFROM blocks WHERE `id`=?1;";
constexpr std::string_view kSelectIdsById = "SELECT `id` FROM blocks WHERE `id`=?1;";

constexpr std::string_view kInsert =
    " INSERT INTO blocks(\n"
    "\t\t\t\t\tid, reserved_bits, last_modified_date, stored_byte_length, inline_content\n"
    "\t\t\t\t) VALUES (?1, ?2, ?3, ?4, ?5);";
constexpr std::string_view kUpdate =
    "UPDATE blocks\n"
    "\t\t\t\tSET reserved_bits=?2, `last_modified_date`=?3, `stored_byte_length`=?4, inline_content=?5\n"
    "\t\t\t\tWHERE `id`=?1;";
constexpr std::string_view kDelete = "DELETE FROM blocks WHERE `id`=?1;";

SqlStatement statement(std::string_view text, std::optional<std::vector<SqlValue>> parameters = std::nullopt) {
  return SqlStatement{std::string(text), std::move(parameters)};
}

std::expected<void, StorageError> refuse_head_id(const Block& block, std::string_view what) {
  if (block.id == kHeadBlockId) {
    return std::unexpected(
        StorageError{StorageErrorKind::Refused, fmt::format("[block] refused to {} block 0, the head file", what)});
  }
  return {};
}

std::mutex& write_scope_turn() {
  static std::mutex mutex;
  return mutex;
}

thread_local BlockWriteScope* active_write_scope = nullptr;

struct UncommittedBlocks {
  std::mutex mutex;
  std::unordered_set<std::uint32_t> ids;
  // The size of `ids`, read without the lock: mostly there are none.
  std::atomic<std::size_t> count{0};
};

UncommittedBlocks& uncommitted_blocks() {
  static UncommittedBlocks* blocks = new UncommittedBlocks;  // kept until exit: head writes may still read it
  return *blocks;
}

// Noted before the row goes in, so that no head listed between the two names it.
void note_new_block(std::uint32_t id) {
  if (active_write_scope) active_write_scope->note_created(id);
}

// A row write that the catalogue refuses because of its data (a duplicate
// id, a row still referred to) is a failure of the operation; any other
// refusal of these fixed statements is a fault of this program.
std::expected<void, StorageError> run_row_write(sqlite3* connection, const Block& block, BlockRowOp op) {
  SqlStatement write = build_blocks_write(block, op);
  auto result = execute_statement(connection, write.text, *write.parameters);
  if (result) return {};
  if (!result.error().is_constraint()) fatal("assertion failed: false");
  return std::unexpected(StorageError{
      StorageErrorKind::Refused,
      fmt::format("[block] the catalogue refused the row of block {}: {}", block.id, result.error().message)});
}

std::expected<void, StorageError> write_file(const Block& block, ByteView bytes, std::string_view failure) {
  auto written = active_write_scope ? active_write_scope->batch().write_new(block.id, bytes)
                                    : write_block_file(block.id, bytes);
  if (written) return {};
  return std::unexpected(
      StorageError::caused_by(StorageErrorKind::WriteFailed, fmt::format("{} {}", failure, block.id), written.error()));
}

Block reference_block(std::uint32_t id, std::uint16_t flags, Bytes inline_content) {
  Block block;
  block.id = id;
  block.stored_byte_length = 0;
  block.last_modified_date = DateTime::now();
  block.reserved_model = 0;
  block.reserved_flags = flags;
  block.inline_content = std::move(inline_content);
  return block;
}

std::expected<std::uint32_t, StorageError> new_block_id() {
  if (std::optional<std::uint32_t> id = id_allocator().allocate_block_id()) return *id;
  return std::unexpected(StorageError{StorageErrorKind::Refused, "[block] no block id is left for a new block"});
}

std::string_view read_failure_name(BlockReadFailure failure) {
  switch (failure) {
    case BlockReadFailure::Missing: return "Missing";
    case BlockReadFailure::Unreadable: return "Unreadable";
    case BlockReadFailure::LocalReference: return "LocalReference";
    case BlockReadFailure::RemoteReference: return "RemoteReference";
  }
  return "Unknown";
}

}  // namespace

std::string_view storage_error_kind_name(StorageErrorKind kind) {
  switch (kind) {
    case StorageErrorKind::Missing: return "Missing";
    case StorageErrorKind::Unreadable: return "Unreadable";
    case StorageErrorKind::WriteFailed: return "WriteFailed";
    case StorageErrorKind::Refused: return "Refused";
    case StorageErrorKind::SignedOut: return "SignedOut";
  }
  return "Unknown";
}

StorageError StorageError::caused_by(StorageErrorKind kind, std::string_view what, std::error_code cause) {
  return StorageError{kind, fmt::format("{}: {}", what, cause.message()), cause};
}

std::string debug_string(const StorageError& error) {
  if (!error.cause) {
    return fmt::format("StorageError {{ kind: {}, message: {} }}", storage_error_kind_name(error.kind),
                       debug_quote(error.message));
  }
  return fmt::format("StorageError {{ kind: {}, message: {}, cause: {} }}", storage_error_kind_name(error.kind),
                     debug_quote(error.message), debug_quote(error.cause.message()));
}

std::string debug_string(const BlockReadError& error) {
  return fmt::format("BlockReadError {{ failure: {}, cause: {} }}", read_failure_name(error.failure),
                     debug_quote(error.cause.message()));
}

// ---- statements -------------------------------------------------------------

SqlStatement build_blocks_select(const BlockSelector& selector) {
  const bool full = selector.listing == BlockListing::FullRows;
  switch (selector.filter) {
    case BlockFilter::All: return statement(full ? kSelectAll : kSelectIdsAll);
    case BlockFilter::NonEmpty:
      return full ? statement(kSelectNonEmpty)
                  : statement(kSelectIdsWithoutFlag,
                              std::vector<SqlValue>{SqlValue::id(kBlockFlagExcludedFromListing)});
    case BlockFilter::RemoteReferences:
      return statement(full ? kSelectWithFlag : kSelectIdsWithFlag,
                       std::vector<SqlValue>{SqlValue::id(CONTENT_REF_REMOTE)});
    case BlockFilter::LocalReferences:
      return statement(full ? kSelectWithFlag : kSelectIdsWithFlag,
                       std::vector<SqlValue>{SqlValue::id(CONTENT_REF_LOCAL)});
    case BlockFilter::Empty: return statement(full ? kSelectEmpty : kSelectIdsEmpty);
    case BlockFilter::ById:
      return statement(full ? kSelectById : kSelectIdsById, std::vector<SqlValue>{SqlValue::id(selector.id)});
  }
  fatal("[block] unknown block filter");
}

std::vector<SqlValue> block_row_values(const Block& block) {
  const std::uint32_t reserved_bits = (static_cast<std::uint32_t>(block.reserved_model) << 16) | block.reserved_flags;
  return {
      SqlValue::id(block.id),
      SqlValue::id(reserved_bits),
      SqlValue::id(static_cast<std::uint32_t>(block.last_modified_date.seconds)),
      SqlValue::id(static_cast<std::uint32_t>(block.stored_byte_length)),
      block.inline_content ? SqlValue::bytes(*block.inline_content) : SqlValue::null(),
  };
}

SqlStatement build_blocks_write(const Block& block, BlockRowOp op) {
  switch (op) {
    case BlockRowOp::Insert: return statement(kInsert, block_row_values(block));
    case BlockRowOp::Update: return statement(kUpdate, block_row_values(block));
    case BlockRowOp::Delete: return statement(kDelete, std::vector<SqlValue>{SqlValue::id(block.id)});
  }
  fatal("[block] unknown block row operation");
}

namespace {

// Reads the row into `block`, whose inline content keeps its buffer for the
// next row.
void read_block_row(const SqlRowView& row, Block& block) {
  // Only this module writes the table, so a row of another shape is a fault
  // of this program.
  auto id_at = [&](std::size_t column) {
    auto value = row.as_id(column);
    if (!value) fatal(fmt::format("[block] blocks column {} holds {}", column, debug_string(row.value(column))));
    return *value;
  };
  block.id = id_at(0);
  const std::uint32_t reserved_bits = id_at(1);
  block.reserved_model = static_cast<std::uint16_t>(reserved_bits >> 16);
  block.reserved_flags = static_cast<std::uint16_t>(reserved_bits & 0xFFFF);
  block.last_modified_date = DateTime::from_unix(id_at(2));
  block.stored_byte_length = id_at(3);
  if (auto inline_content = row.as_bytes(4)) {
    if (!block.inline_content) block.inline_content.emplace();
    block.inline_content->assign(inline_content->begin(), inline_content->end());
  } else {
    block.inline_content.reset();
  }
  block.pages.reset();
}

}  // namespace

Block block_from_row(const SqlRowView& row) {
  Block block;
  read_block_row(row, block);
  return block;
}

void visit_block_rows(sqlite3* connection, BlockFilter filter, const std::function<void(const Block&)>& each,
                      std::uint32_t id) {
  SqlStatement listing = build_blocks_select(BlockSelector{BlockListing::FullRows, filter, id});
  Block block;
  auto ran = for_each_statement_row_view(connection, listing.text, listing.parameters.value_or(std::vector<SqlValue>{}),
                                         [&](const SqlRowView& row) {
                                           read_block_row(row, block);
                                           each(block);
                                         });
  if (!ran) fatal("assertion failed: false");
}

void for_each_block(sqlite3* connection, BlockFilter filter, const std::function<void(Block&&)>& each,
                    std::uint32_t id) {
  // The whole listing is read before the first block is handed on, so that
  // `each` never runs while the statement holds the connection.
  std::vector<Block> blocks;
  visit_block_rows(connection, filter, [&](const Block& block) { blocks.push_back(block); }, id);
  for (Block& block : blocks) each(std::move(block));
}

std::vector<Block> select_blocks(sqlite3* connection, BlockFilter filter, std::uint32_t id) {
  std::vector<Block> blocks;
  for_each_block(connection, filter, [&](Block&& block) { blocks.push_back(std::move(block)); }, id);
  return blocks;
}

std::expected<void, StorageError> insert_block_row(sqlite3* connection, const Block& block) {
  if (auto refused = refuse_head_id(block, "insert"); !refused) return refused;
  return run_row_write(connection, block, BlockRowOp::Insert);
}

std::optional<Block> get_block(sqlite3* connection, std::uint32_t id) {
  std::vector<Block> found = select_blocks(connection, BlockFilter::ById, id);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

// ---- creating and rewriting -------------------------------------------------

std::expected<Block, StorageError> create_block(sqlite3* connection, std::uint32_t id, ByteView bytes,
                                                std::uint16_t model, DateTime date) {
  Block block;
  block.id = id;
  block.stored_byte_length = bytes.size();
  block.last_modified_date = date;
  block.reserved_model = model;
  block.reserved_flags = 0;
  if (auto refused = refuse_head_id(block, "create"); !refused) return std::unexpected(refused.error());
  note_new_block(block.id);
  if (auto inserted = run_row_write(connection, block, BlockRowOp::Insert); !inserted) {
    return std::unexpected(inserted.error());
  }
  if (auto written = write_file(block, bytes, "[block] failed to write the file of block"); !written) {
    return std::unexpected(written.error());
  }
  return block;
}

std::expected<Block, StorageError> create_block_with_bytes(sqlite3* connection, ByteView bytes) {
  auto id = new_block_id();
  if (!id) return std::unexpected(id.error());
  return create_block(connection, *id, bytes, 0, DateTime::now());
}

std::expected<void, StorageError> set_block_bytes(sqlite3* connection, Block& block, ByteView bytes,
                                                  std::uint16_t model, DateTime date) {
  if (auto refused = refuse_head_id(block, "rewrite"); !refused) return refused;
  block.reserved_flags = static_cast<std::uint16_t>(block.reserved_flags & ~kBlockFlagClearedOnWrite);
  block.stored_byte_length = bytes.size();
  block.reserved_model = model;
  block.last_modified_date = date;
  if (auto updated = run_row_write(connection, block, BlockRowOp::Update); !updated) return updated;
  auto written = active_write_scope ? active_write_scope->batch().stage(block.id, bytes)
                                    : write_block_file(block.id, bytes);
  if (!written) {
    return std::unexpected(StorageError::caused_by(StorageErrorKind::WriteFailed,
                                                   "[block] failed to set bytes for block", written.error()));
  }
  return {};
}

std::expected<void, StorageError> update_block_bytes(sqlite3* connection, Block block, ByteView bytes,
                                                     std::uint16_t model, DateTime date) {
  return set_block_bytes(connection, block, bytes, model, date);
}

// ---- blocks stored together with the head that names them -----------------

BlockWriteScope::BlockWriteScope() : turn_(write_scope_turn()), previous_(active_write_scope) {
  active_write_scope = this;
}

BlockWriteScope::~BlockWriteScope() {
  active_write_scope = previous_;
  forget_created();
}

BlockWriteScope* BlockWriteScope::current() { return active_write_scope; }

void BlockWriteScope::note_created(std::uint32_t block_id) {
  UncommittedBlocks& blocks = uncommitted_blocks();
  std::lock_guard lock(blocks.mutex);
  blocks.ids.insert(block_id);
  blocks.count = blocks.ids.size();
}

void BlockWriteScope::forget_created() {
  // One scope lives at a time, so every id noted is this one's.
  UncommittedBlocks& blocks = uncommitted_blocks();
  std::lock_guard lock(blocks.mutex);
  blocks.ids.clear();
  blocks.count = 0;
}

bool is_uncommitted_block(std::uint32_t block_id) {
  UncommittedBlocks& blocks = uncommitted_blocks();
  if (blocks.count.load() == 0) return false;
  std::lock_guard lock(blocks.mutex);
  return blocks.ids.contains(block_id);
}

// ---- reading ----------------------------------------------------------------

std::expected<Bytes, BlockReadError> read_block_bytes(const Block& block) {
  // Checked before any file access: a reference has no file, and a file that
  // happens to carry its id belongs to nothing.
  if (block.is_local_reference()) return std::unexpected(BlockReadError{BlockReadFailure::LocalReference, {}});
  if (block.is_remote_reference()) return std::unexpected(BlockReadError{BlockReadFailure::RemoteReference, {}});
  auto bytes = read_block_file(block.id);
  if (bytes) return std::move(*bytes);
  const bool missing = bytes.error() == std::errc::no_such_file_or_directory;
  return std::unexpected(
      BlockReadError{missing ? BlockReadFailure::Missing : BlockReadFailure::Unreadable, bytes.error()});
}

std::optional<std::string> content_ref_path(const Block& block) {
  if (!block.is_local_reference() || !block.inline_content) return std::nullopt;
  auto path = decode_compact<std::string>(*block.inline_content);
  if (!path) return std::nullopt;
  return std::move(*path);
}

std::expected<Block, StorageError> store_content_block(sqlite3* connection, const AnyFileHandle& handle) {
  if (const auto* blob = std::get_if<AnyFileHandle::Blob>(&handle.value)) {
    return create_block_with_bytes(connection, blob->bytes);
  }
  std::uint16_t flags = CONTENT_REF_REMOTE;
  Bytes reference;
  if (const auto* system = std::get_if<AnyFileHandle::System>(&handle.value)) {
    // The path is stored as a text string; one that is not UTF-8 could never
    // be read back, so the reference would point nowhere.
    if (!is_valid_utf8(system->handle.os_file)) {
      return std::unexpected(
          StorageError{StorageErrorKind::Refused, "[block] a file path that is not UTF-8 text cannot be referenced"});
    }
    flags = CONTENT_REF_LOCAL;
    reference = encode_compact(system->handle.os_file);
  } else {
    reference = encode_compact(std::get<AnyFileHandle::RemoteBlock>(handle.value).remote);
  }
  auto id = new_block_id();
  if (!id) return std::unexpected(id.error());
  Block block = reference_block(*id, flags, std::move(reference));
  note_new_block(block.id);
  if (auto inserted = insert_block_row(connection, block); !inserted) return std::unexpected(inserted.error());
  return block;
}

}  // namespace quorvel
