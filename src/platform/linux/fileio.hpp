#pragma once
// The data folder and every file operation of the block store. Nothing else
// touches files of the data folder directly.
//
// These calls block; the application runs them on the runtime's blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "encoding/compact.hpp"
#include "platform/linux/os_handles.hpp"

namespace quorvel {

inline constexpr std::string_view kSupportEmail = "support@quorvel.org";
inline constexpr std::string_view kDataFolderName = "com.quorvel.Quorvel";

// The folder under which the data folder lives, chosen afresh at every call:
// XDG_DATA_HOME when absolute, else $HOME/.local/share, else the password
// database's home folder joined with .local/share.
std::optional<std::string> base_data_folder();

// Makes sure the data folder exists (creating one level, mode 0700) and
// returns the path of the block's file. Ends the process with status 1 when
// no data folder can be found or made.
std::string block_file_path(std::uint32_t block_id);

enum class FileError : int {
  UnexpectedEnd = 1,
};
const std::error_category& file_error_category();
std::error_code make_error_code(FileError e);

std::expected<Bytes, std::error_code> read_block_file(std::uint32_t block_id);

// Every byte of the file at `path`, read to its end.
std::expected<Bytes, std::error_code> read_whole_file(const std::string& path);

// Replaces the block's file with exactly `bytes`. Crash-safe: the bytes go to
// a temporary file that is flushed and then renamed over the block file, so a
// kill at any moment leaves either the old or the new content. New files are
// created 0600 (they can hold the credential token).
std::expected<void, std::error_code> write_block_file(std::uint32_t block_id, ByteView bytes);

std::expected<void, std::error_code> remove_block_file(std::uint32_t block_id);

// Block files written as one step: a kill at any moment leaves either all of
// them as they were or all of them as written here. Each replaced file is
// written to a temporary file; `commit` makes everything durable with one
// pass of syncs, records the set in the data folder's commit record, puts
// each file in place and removes the record (a single replaced file needs no
// record: its rename alone puts it in place). A start that finds a record
// puts in place what it names before anything is read (`lock_data_folder`);
// temporaries without one are cleared. New files that no stored head names
// yet can be written in place instead, without a sync of their own.
//
// The pass syncs several files at once when there are many, so that their
// waits for the disk overlap; a writer with work left before its commit can
// start it early for the files written so far.
class BlockFileBatch {
 public:
  BlockFileBatch();
  // Removes what is staged and not committed.
  ~BlockFileBatch();
  BlockFileBatch(const BlockFileBatch&) = delete;
  BlockFileBatch& operator=(const BlockFileBatch&) = delete;

  // Writes the bytes that are to replace the block's file at the commit.
  std::expected<void, std::error_code> stage(std::uint32_t block_id, ByteView bytes);
  // Writes the block's file now, unsynced: only for a block that no stored
  // head names, whose file nothing reads until a head names it.
  std::expected<void, std::error_code> write_new(std::uint32_t block_id, ByteView bytes);
  std::expected<void, std::error_code> commit();
  // Starts syncing the files written so far, on threads of the batch's own,
  // so that their waits overlap the work before the commit, which waits for
  // them. Once per commit; files written afterwards are synced by the commit.
  void start_syncs();

  std::size_t staged_count() const { return staged_.size(); }

 private:
  struct Staged {
    std::uint32_t block_id;
    std::string temporary;
  };
  std::string folder_;
  std::vector<Staged> staged_;
  class SyncPass;

  // Every file written and not yet synced, staged or written in place.
  std::vector<std::string> unsynced_;
  std::unique_ptr<SyncPass> early_pass_;
  // The data folder, open from the first write on, for a pass over its
  // whole file system (-1 if it cannot be opened, if its file system is not
  // one whose `syncfs` makes files durable, or if much else was waiting to
  // be written back then).
  UniqueFd folder_fd_;
  bool folder_looked_at_ = false;
  void open_folder();
  // Whether the early pass syncs the whole file system: the commit's own
  // pass does the same then.
  bool early_syncs_whole_file_system() const;
  bool starts_writeback() const;
};

// The name of the commit record in the data folder.
inline constexpr std::string_view kCommitRecordName = ".commit";

// Puts in place the files that a commit record in `folder` names and removes
// the record; returns how many files went in place. A record that does not
// read as one is removed, and nothing is put in place. Only safe while no
// other process writes blocks there.
std::size_t settle_commit_record(const std::string& folder);

// Whether a file name is exactly one that `write_block_file` gives its
// temporary files: "." block id "." process id "." sequence number ".tmp",
// each number in decimal without leading zeros.
bool is_block_write_temporary_name(std::string_view name);

// Removes from `folder` the regular files whose names are those of
// `write_block_file`'s temporary files, and nothing else; returns how many
// went. Only safe while no other process writes blocks there.
std::size_t remove_block_write_temporaries(const std::string& folder);

// The data folder's lock, held by one process alone for as long as it runs;
// released when dropped.
class DataFolderLock {
 public:
  DataFolderLock() = default;
  explicit DataFolderLock(int fd) : fd_(fd) {}
  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Another process holds the data folder: every command writes there (the
// head file at least), and two processes would hand out the same block ids.
struct DataFolderInUse {
  std::string folder;

  // The text of the "[error] " line that ends a second process.
  std::string message() const;
};

// Takes the data folder's lock for this process alone. The temporary files
// of block writes that a kill cut off are cleared under it, once the writes
// that the kill left committed but not yet in place are put there. A folder
// that another process holds is refused; one that cannot be locked at all
// (no such locks on its file system) is used unlocked and nothing is cleared:
// the start must not fail over that.
std::expected<DataFolderLock, DataFolderInUse> lock_data_folder();

// `lock_data_folder` for the rest of the process: the lock is kept until
// exit, or until a later call finds the data folder moved elsewhere.
std::expected<void, DataFolderInUse> hold_data_folder();

// A file opened for reading, closed when dropped.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // The device and inode of the open file, as `fstat` gave them when it was
  // opened by open_file_with_size (0 for a file opened otherwise).
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }

 private:
  friend std::expected<OpenFile, std::error_code> open_file_with_size(const std::string& path);

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

std::expected<OpenFile, std::error_code> open_file_with_size(const std::string& path);

// The bytes [start, end) of the file. The caller keeps start <= end and bounds
// the range: the whole buffer is reserved before reading.
std::expected<Bytes, std::error_code> read_file_at_offset(const std::string& path, std::uint64_t start,
                                                          std::uint64_t end);

// Exactly `count` bytes from `offset` of an open file into `out`; a file that
// ends first is an error (FileError::UnexpectedEnd).
std::expected<void, std::error_code> read_exactly_at(const OpenFile& file, std::uint64_t offset, std::uint8_t* out,
                                                     std::size_t count);

}  // namespace quorvel

template <>
struct std::is_error_code_enum<quorvel::FileError> : std::true_type {};
