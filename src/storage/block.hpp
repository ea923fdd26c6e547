#pragma once
// The block store: every persistent piece of data is a numbered block. A
// block either holds its bytes in a file of the data folder named by its id,
// or is a content reference to a local file used in place or to content held
// by another device.
//
// While the process runs, the `blocks` table of the catalogue is the live list
// of blocks; the head file (db/pdb) is written from it. Every write touches the
// row first and the file second; the caller rewrites the head file afterwards.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "content/content_source.hpp"
#include "db/sql.hpp"
#include "encoding/compact.hpp"
#include "encoding/date_time.hpp"
#include "platform/linux/fileio.hpp"

namespace quorvel {

// Id 0 names the head file and is never a block.
inline constexpr std::uint32_t kHeadBlockId = 0;

// Bits of `reserved_flags`. Other bits are kept as found.
inline constexpr std::uint16_t kBlockFlagClearedOnWrite = 1;
inline constexpr std::uint16_t CONTENT_REF_LOCAL = 4;
inline constexpr std::uint16_t CONTENT_REF_REMOTE = 8;
inline constexpr std::uint16_t kBlockFlagExcludedFromListing = 16;

struct Page {
  std::uint32_t id = 0;
  std::uint64_t stored_byte_length = 0;

  QUORVEL_RECORD(Page, id, stored_byte_length)
};

// Field order is the order of the block's encoding in the head file.
struct Block {
  std::uint32_t id = 0;
  // Bytes in the block's file; 0 for a content reference.
  std::uint64_t stored_byte_length = 0;
  DateTime last_modified_date;
  // Data-model version of the content.
  std::uint16_t reserved_model = 0;
  std::uint16_t reserved_flags = 0;
  // The encoded reference of a content-reference block.
  std::optional<Bytes> inline_content;
  // Only ever as read from a head file; the table keeps none.
  std::optional<std::vector<Page>> pages;

  QUORVEL_RECORD(Block, id, stored_byte_length, last_modified_date, reserved_model, reserved_flags, inline_content,
                 pages)

  bool is_local_reference() const { return (reserved_flags & CONTENT_REF_LOCAL) != 0; }
  bool is_remote_reference() const { return (reserved_flags & CONTENT_REF_REMOTE) != 0; }
};

// What went wrong with a storage operation, for callers that act on it; the
// message says the rest, and is the text that gets printed.
enum class StorageErrorKind : std::uint8_t {
  Missing = 0,      // what the operation needs is not stored
  Unreadable = 1,   // stored bytes that cannot be read or decoded
  WriteFailed = 2,  // the file system refused a write
  Refused = 3,      // the store or the catalogue refused the operation itself
  SignedOut = 4,    // the account has signed out: the data folder takes no more writes
};

std::string_view storage_error_kind_name(StorageErrorKind kind);

// A storage operation that could not be carried out, with its reason.
struct StorageError {
  StorageErrorKind kind;
  std::string message;
  // The operating system's reason, where the failure has one; the message
  // carries its text too.
  std::error_code cause{};

  // A failure that the operating system gave `cause` for: `what`, then the
  // cause's text.
  static StorageError caused_by(StorageErrorKind kind, std::string_view what, std::error_code cause);

  friend bool operator==(const StorageError&, const StorageError&) = default;
};

std::string debug_string(const StorageError& error);

// ---- statements on the `blocks` table -------------------------------------

enum class BlockListing : std::uint8_t {
  FullRows = 0,
  IdsOnly = 1,
};

enum class BlockFilter : std::uint8_t {
  All = 0,
  // Full rows: blocks with bytes; ids only: blocks without flag 16.
  NonEmpty = 1,
  RemoteReferences = 2,
  LocalReferences = 3,
  Empty = 4,
  ById = 5,
};

struct BlockSelector {
  BlockListing listing = BlockListing::FullRows;
  BlockFilter filter = BlockFilter::All;
  // Used by `ById` only.
  std::uint32_t id = 0;
};

enum class BlockRowOp : std::uint8_t {
  Insert = 0,
  Update = 1,
  Delete = 2,
};

SqlStatement build_blocks_select(const BlockSelector& selector);
SqlStatement build_blocks_write(const Block& block, BlockRowOp op);

// The row's form of a block and back. Integers travel in 32 bits: a length of
// 4 GiB or more keeps its low bits, and the date keeps whole seconds only.
std::vector<SqlValue> block_row_values(const Block& block);
Block block_from_row(const SqlRowView& row);

// Full rows in the order the catalogue returns them; `id` is used by `ById`.
std::vector<Block> select_blocks(sqlite3* connection, BlockFilter filter, std::uint32_t id = 0);
// The same blocks handed to `each` one at a time, once the listing is read:
// `each` may run statements of its own.
void for_each_block(sqlite3* connection, BlockFilter filter, const std::function<void(Block&&)>& each,
                    std::uint32_t id = 0);
// The same blocks handed to `each` as each row is stepped, in one record
// reused from row to row, so that a caller that only encodes them holds none
// of them: `each` runs while the listing's statement holds the connection,
// and must not run statements.
void visit_block_rows(sqlite3* connection, BlockFilter filter, const std::function<void(const Block&)>& each,
                      std::uint32_t id = 0);

// Refuses id 0 and a row that the catalogue refuses (a duplicate id).
std::expected<void, StorageError> insert_block_row(sqlite3* connection, const Block& block);

std::optional<Block> get_block(sqlite3* connection, std::uint32_t id);

// ---- creating and rewriting -------------------------------------------------

// A content block with that id: row first, then the file. A failed file write
// leaves the row in place.
std::expected<Block, StorageError> create_block(sqlite3* connection, std::uint32_t id, ByteView bytes,
                                                std::uint16_t model, DateTime date);

// A content block under a new id, stamped now, data-model version 0.
std::expected<Block, StorageError> create_block_with_bytes(sqlite3* connection, ByteView bytes);

// Replaces the block's bytes: clears flag 1, keeps the other flags and the
// inline content, updates the row, then writes the file.
std::expected<void, StorageError> set_block_bytes(sqlite3* connection, Block& block, ByteView bytes,
                                                  std::uint16_t model, DateTime date);
std::expected<void, StorageError> update_block_bytes(sqlite3* connection, Block block, ByteView bytes,
                                                     std::uint16_t model, DateTime date);

// ---- blocks stored together with the head that names them -----------------

// One writer at a time of blocks that are to be stored together with the
// record lists that refer to them and the head file that names them (a scan,
// an import of another device's previews). While one lives on a thread, the
// block files that the thread's creations and rewrites write go into its
// batch instead of one by one: a new block's file is written unsynced, a
// rewritten one is staged. The blocks it creates are left out of every head
// file written meanwhile, so that no stored head names a new block before
// the lists that refer to it; `commit_block_writes` (db/pdb) stores them all
// with a head of its own. Ending without that commit writes nothing more.
class BlockWriteScope {
 public:
  // Waits until the one before, on any thread, has ended.
  BlockWriteScope();
  ~BlockWriteScope();
  BlockWriteScope(const BlockWriteScope&) = delete;
  BlockWriteScope& operator=(const BlockWriteScope&) = delete;

  // The scope of this thread, if one lives.
  static BlockWriteScope* current();

  BlockFileBatch& batch() { return batch_; }
  void note_created(std::uint32_t block_id);
  // Once the blocks are stored with their head: others' heads may name them.
  void forget_created();

 private:
  std::unique_lock<std::mutex> turn_;
  BlockWriteScope* previous_;
  BlockFileBatch batch_;
};

// Whether a living scope has created the block and not yet stored it with a
// head. Asked after the block's row was read: the scope notes a block before
// its row goes in.
bool is_uncommitted_block(std::uint32_t block_id);

// ---- reading ----------------------------------------------------------------

enum class BlockReadFailure : std::uint8_t {
  // The block's file does not exist.
  Missing = 0,
  // The file exists but cannot be read (permissions, I/O error).
  Unreadable = 1,
  // The block refers to a local file and has no file of its own.
  LocalReference = 2,
  // The block's content is held by another device.
  RemoteReference = 3,
};

struct BlockReadError {
  BlockReadFailure failure = BlockReadFailure::Missing;
  std::error_code cause;
};

std::string debug_string(const BlockReadError& error);

// The bytes of a block that holds its own; never a partial content. The
// server and other devices can name any block, so asking this of a content
// reference is an ordinary failure.
std::expected<Bytes, BlockReadError> read_block_bytes(const Block& block);

// The full path held by a local content reference; none for any other block
// or for inline content that is not an encoded text.
std::optional<std::string> content_ref_path(const Block& block);

// The block for a piece of content: a file of its own for bytes, a reference
// (row only, no file) for a local file or another device's content. A local
// path that is not UTF-8 text cannot be held and is refused.
std::expected<Block, StorageError> store_content_block(sqlite3* connection, const AnyFileHandle& handle);

}  // namespace quorvel
