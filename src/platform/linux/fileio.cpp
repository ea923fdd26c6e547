#include "platform/linux/fileio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace quorvel {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

[[noreturn]] void exit_with_error(const std::string& line) {
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

std::string data_folder() {
  auto base = base_data_folder();
  if (!base) {
    exit_with_error(fmt::format("[error] failed to get data directory for OS. Contact {} for assistance.\n",
                                kSupportEmail));
  }
  std::string folder = *base + "/" + std::string(kDataFolderName);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    exit_with_error(fmt::format("[error] Failed to create the data directory at: {}. Contact {} for help.\n",
                                folder, kSupportEmail));
  }
  return folder;
}

bool write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One count for every temporary of the process, so that no two share a name.
std::atomic<std::uint64_t> g_temporary_sequence{0};

std::string temporary_name(std::uint32_t block_id, pid_t pid, std::uint64_t sequence) {
  // A leading dot keeps the temporary name from ever being a block id.
  return fmt::format(".{}.{}.{}.tmp", block_id, pid, sequence);
}

// Takes one decimal number of at most `max` without leading zeros from the
// front of `rest`.
std::optional<std::uint64_t> take_number(std::string_view& rest, std::uint64_t max) {
  std::size_t length = 0;
  std::uint64_t value = 0;
  while (length < rest.size() && rest[length] >= '0' && rest[length] <= '9') {
    const std::uint64_t digit = static_cast<std::uint64_t>(rest[length] - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++length;
  }
  if (length == 0 || (length > 1 && rest[0] == '0')) return std::nullopt;
  rest.remove_prefix(length);
  return value;
}

bool take_text(std::string_view& rest, std::string_view text) {
  if (!rest.starts_with(text)) return false;
  rest.remove_prefix(text.size());
  return true;
}

int flock_retrying(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

class FileErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "fileio"; }
  std::string message(int code) const override {
    return code == static_cast<int>(FileError::UnexpectedEnd) ? "unexpected end of file" : "file error";
  }
};

}  // namespace

const std::error_category& file_error_category() {
  static FileErrorCategory category;
  return category;
}

std::error_code make_error_code(FileError e) { return {static_cast<int>(e), file_error_category()}; }

std::optional<std::string> base_data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return std::string(home) + "/.local/share";
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir) + "/.local/share";
  }
  return std::nullopt;
}

std::string block_file_path(std::uint32_t block_id) { return fmt::format("{}/{}", data_folder(), block_id); }

std::expected<Bytes, std::error_code> read_block_file(std::uint32_t block_id) {
  return read_whole_file(block_file_path(block_id));
}

std::expected<Bytes, std::error_code> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  OpenFile file(fd, 0);
  // Read straight into a buffer of the file's size, so that a list block of
  // megabytes is neither copied through a chunk nor grown step by step; the
  // loop still reads to the end should the file have grown meanwhile, or
  // should its size say nothing of its content (files of /proc and /sys).
  struct stat st;
  std::size_t expected_size = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) expected_size = static_cast<std::size_t>(st.st_size);
  Bytes out(expected_size + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

std::expected<void, std::error_code> write_block_file(std::uint32_t block_id, ByteView bytes) {
  std::string folder = data_folder();
  std::string target = fmt::format("{}/{}", folder, block_id);
  std::string temp = folder + "/" + temporary_name(block_id, ::getpid(), g_temporary_sequence++);

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  std::error_code error = ok ? std::error_code{} : last_error();
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = last_error();
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    error = last_error();
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  // Make the rename itself durable.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<void, std::error_code> remove_block_file(std::uint32_t block_id) {
  std::string path = block_file_path(block_id);
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

namespace {

// Serialises the commits of the process: there is one commit record.
std::mutex& commit_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Opens, writes and closes a file; `flags` says how it is created.
std::expected<void, std::error_code> write_whole_file(const std::string& path, int flags, ByteView bytes,
                                                      bool start_writeback) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) return std::unexpected(last_error());
  bool ok = write_all(fd, bytes);
  std::error_code error = ok ? std::error_code{} : last_error();
  // Started now, so that the sync pass of the commit finds the data on its
  // way and the file system commits the files' allocations together.
  if (ok && start_writeback) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = last_error();
  }
  if (!ok) return std::unexpected(error);
  return {};
}

// Opens `path` with `flags` and runs `sync` on it.
std::expected<void, std::error_code> sync_path(const std::string& path, int flags, int (*sync)(int)) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  const bool ok = sync(fd) == 0;
  std::error_code error = ok ? std::error_code{} : last_error();
  ::close(fd);
  if (!ok) return std::unexpected(error);
  return {};
}

std::expected<void, std::error_code> sync_file(const std::string& path) {
  return sync_path(path, O_RDONLY, ::fdatasync);
}

std::expected<void, std::error_code> sync_folder(const std::string& folder) {
  return sync_path(folder, O_RDONLY | O_DIRECTORY, ::fsync);
}

}  // namespace

// From this many files on, a sync pass is one `syncfs`.
constexpr std::size_t kWholeFileSystemFrom = 32;

// Whether a `syncfs` of the file system of `fd` makes its files as durable as
// a sync of each would: so for the local disk file systems below. A stacked
// or network file system may only hand the data to the layer below, which
// its `syncfs` need not sync; those are synced file by file.
bool syncfs_makes_files_durable(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC: return true;
    default: return false;
  }
}

// The bytes that the kernel has yet to write back, of every file system
// (`Dirty` and `Writeback` of /proc/meminfo); none when that cannot be read.
std::optional<std::uint64_t> pending_write_back() {
  auto read = read_whole_file("/proc/meminfo");
  if (!read) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(read->data()), read->size());
  std::uint64_t pending = 0;
  int found = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!take_text(line, "Dirty:") && !take_text(line, "Writeback:")) continue;
    while (line.starts_with(' ')) line.remove_prefix(1);
    auto kilobytes = take_number(line, UINT64_MAX / 1024);
    if (!kilobytes || line != " kB") return std::nullopt;
    pending += *kilobytes * 1024;
    ++found;
  }
  if (found != 2) return std::nullopt;
  return pending;
}

// A `syncfs` waits for everything pending on its file system: with more than
// this pending anywhere (a large copy under way, say: the kernel lets some
// hundreds of megabytes build up before it writes them back on its own),
// the files are synced one by one instead, which waits for them alone.
constexpr std::uint64_t kMostPendingForSyncfs = 256ull << 20;

bool little_pending_write_back() {
  const auto pending = pending_write_back();
  return pending && *pending <= kMostPendingForSyncfs;
}

// Makes a list of files durable. Few files are synced one by one; a sync
// mostly waits for the disk, so a few threads share the list and their waits
// overlap. Many files (a scan's covers) on a local disk file system are
// written out together by one `syncfs` of it: it writes all of them back at
// once, which the disk gets as a few merged requests instead of a request,
// an inode write and a cache flush per file (1,000 covers: about a tenth of
// a scan's time on one core), at the price of also waiting for whatever else
// is pending on that file system. `folder` is the data folder (-1: file by
// file), opened before the first of the files was written, so that the
// `syncfs` reports every write-back failure since (and, once, one of that
// file system that nobody had seen yet: the commit fails, nothing is lost,
// the next one goes on); each file is then looked up, so that one that went
// missing fails the pass as its sync would. The threads start with the pass;
// `finish` takes its share of what is left and waits for the rest. If no
// thread can be started, `finish` does it all.
class BlockFileBatch::SyncPass {
 public:
  // `whole` asks for one `syncfs` whatever the number of files.
  SyncPass(std::vector<std::string> paths, int folder, bool whole)
      : paths_(std::move(paths)), folder_(folder) {
    constexpr std::size_t kMaxThreads = 8;
    constexpr std::size_t kFilesPerThread = 16;
    whole_file_system_ = folder_ >= 0 && !paths_.empty() && (whole || paths_.size() >= kWholeFileSystemFrom);
    // Looked at again: a copy may have started since the batch's first write.
    if (whole_file_system_) whole_file_system_ = little_pending_write_back();
    const std::size_t wanted = whole_file_system_ ? 1 : std::min(kMaxThreads, paths_.size() / kFilesPerThread);
    for (std::size_t t = 0; t < wanted; ++t) {
      try {
        threads_.emplace_back([this] { whole_file_system_ ? sync_file_system() : take_files(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  // A pass dropped before its end (the batch was dropped uncommitted) syncs
  // no more files: nothing will name them.
  ~SyncPass() {
    next_.store(paths_.size(), std::memory_order_relaxed);
    for (std::thread& thread : threads_) thread.join();
  }
  SyncPass(const SyncPass&) = delete;
  SyncPass& operator=(const SyncPass&) = delete;

  bool whole_file_system() const { return whole_file_system_; }

  // The first failure of the pass.
  std::expected<void, std::error_code> finish() {
    if (!whole_file_system_) {
      take_files();
    } else if (threads_.empty()) {
      sync_file_system();
    }
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    if (failure_) return std::unexpected(failure_);
    return {};
  }

 private:
  void fail(std::error_code error) {
    std::lock_guard guard(failure_mutex_);
    if (!failure_) failure_ = error;
  }

  void take_files() {
    for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < paths_.size();) {
      if (auto synced = sync_file(paths_[i]); !synced) fail(synced.error());
    }
  }

  void sync_file_system() {
    if (::syncfs(folder_) != 0) {
      fail(last_error());
      return;
    }
    struct stat st;
    for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < paths_.size();) {
      if (::lstat(paths_[i].c_str(), &st) != 0) {
        fail(last_error());
      } else if (!S_ISREG(st.st_mode)) {
        fail(std::make_error_code(std::errc::invalid_argument));
      }
    }
  }

  const std::vector<std::string> paths_;
  const int folder_;
  bool whole_file_system_ = false;
  std::atomic<std::size_t> next_{0};
  std::mutex failure_mutex_;
  std::error_code failure_;
  std::vector<std::thread> threads_;
};

namespace {

constexpr std::string_view kCommitRecordFirstLine = "quorvel block commit 1";

// The record's lines: the first line, one "<block id> <temporary name>" per
// file, and "end <count>", each ended by a line feed.
std::string commit_record_text(const std::vector<std::pair<std::uint32_t, std::string>>& entries) {
  std::string text = std::string(kCommitRecordFirstLine) + "\n";
  for (const auto& [block_id, temporary] : entries) text += fmt::format("{} {}\n", block_id, temporary);
  text += fmt::format("end {}\n", entries.size());
  return text;
}

// Each temporary named must be a block write's temporary of that very block,
// so that a record cannot move any other file.
std::optional<std::vector<std::pair<std::uint32_t, std::string>>> parse_commit_record(std::string_view text) {
  std::vector<std::pair<std::uint32_t, std::string>> entries;
  auto next_line = [&]() -> std::optional<std::string_view> {
    auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return line;
  };
  auto first = next_line();
  if (!first || *first != kCommitRecordFirstLine) return std::nullopt;
  for (;;) {
    auto line = next_line();
    if (!line) return std::nullopt;
    std::string_view rest = *line;
    if (take_text(rest, "end ")) {
      auto count = take_number(rest, UINT64_MAX);
      if (!count || !rest.empty() || *count != entries.size() || !text.empty()) return std::nullopt;
      return entries;
    }
    auto block_id = take_number(rest, UINT32_MAX);
    if (!block_id || !take_text(rest, " ") || !is_block_write_temporary_name(rest)) return std::nullopt;
    if (!rest.starts_with(fmt::format(".{}.", *block_id))) return std::nullopt;
    entries.emplace_back(static_cast<std::uint32_t>(*block_id), std::string(rest));
  }
}

}  // namespace

BlockFileBatch::BlockFileBatch() = default;

void BlockFileBatch::start_syncs() {
  if (early_pass_ || unsynced_.empty()) return;
  early_pass_ = std::make_unique<SyncPass>(std::move(unsynced_), folder_fd_.get(), false);
  unsynced_.clear();
}

BlockFileBatch::~BlockFileBatch() {
  early_pass_.reset();
  for (const Staged& staged : staged_) ::unlink((folder_ + "/" + staged.temporary).c_str());
}

void BlockFileBatch::open_folder() {
  if (folder_.empty()) folder_ = data_folder();
  if (folder_looked_at_) return;
  folder_looked_at_ = true;
  // Opened before the batch's first file is written: the sync pass's
  // `syncfs` through it reports every write-back failure from then on.
  // Whether the batch may use a pass over the whole file system is decided
  // here, so that its files start their writeback as its pass will want.
  folder_fd_ = UniqueFd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd_.get() >= 0 && (!syncfs_makes_files_durable(folder_fd_.get()) || !little_pending_write_back())) {
    folder_fd_.reset();
  }
}

// Writeback is started at each write, so that a sync pass of a few files
// finds their data on its way; the files past those go to a pass that writes
// them all out together, where there is one.
bool BlockFileBatch::early_syncs_whole_file_system() const {
  return early_pass_ && early_pass_->whole_file_system();
}

bool BlockFileBatch::starts_writeback() const {
  if (folder_fd_.get() < 0) return true;
  return !early_syncs_whole_file_system() && unsynced_.size() + 1 < kWholeFileSystemFrom;
}

std::expected<void, std::error_code> BlockFileBatch::stage(std::uint32_t block_id, ByteView bytes) {
  open_folder();
  Staged staged{block_id, temporary_name(block_id, ::getpid(), g_temporary_sequence++)};
  auto written = write_whole_file(folder_ + "/" + staged.temporary, O_EXCL, bytes, starts_writeback());
  if (!written) {
    ::unlink((folder_ + "/" + staged.temporary).c_str());
    return written;
  }
  unsynced_.push_back(folder_ + "/" + staged.temporary);
  staged_.push_back(std::move(staged));
  return {};
}

std::expected<void, std::error_code> BlockFileBatch::write_new(std::uint32_t block_id, ByteView bytes) {
  open_folder();
  std::string path = fmt::format("{}/{}", folder_, block_id);
  auto written = write_whole_file(path, O_TRUNC, bytes, starts_writeback());
  if (!written) return written;
  unsynced_.push_back(std::move(path));
  return {};
}

std::expected<void, std::error_code> BlockFileBatch::commit() {
  if (staged_.empty() && unsynced_.empty() && !early_pass_) return {};
  if (folder_.empty()) folder_ = data_folder();
  const bool whole = early_syncs_whole_file_system();
  // Everything durable first, and the new names with it.
  if (early_pass_) {
    auto synced = early_pass_->finish();
    early_pass_.reset();
    if (!synced) return synced;
  }
  // Once the file system is synced whole for this commit, what was written
  // since goes out the same way: one more `syncfs` waits for the disk once
  // where a sync of each file would wait once per file.
  SyncPass last_pass(std::move(unsynced_), folder_fd_.get(), whole);
  unsynced_.clear();
  if (auto synced = last_pass.finish(); !synced) return synced;
  // A `syncfs` after the last write has made the folder's entries durable
  // with everything else.
  if (!last_pass.whole_file_system()) {
    if (auto synced = sync_folder(folder_); !synced) return synced;
  }
  if (staged_.empty()) return {};
  auto put_in_place = [&](const Staged& staged) -> std::error_code {
    const std::string from = folder_ + "/" + staged.temporary;
    if (::rename(from.c_str(), fmt::format("{}/{}", folder_, staged.block_id).c_str()) != 0) return last_error();
    return {};
  };
  // A single file to put in place needs no record: its rename is atomic, so
  // the rename is the commit point. This is a scan's usual commit, whose
  // lists are new files and whose only replaced file is the head.
  if (staged_.size() == 1) {
    if (const std::error_code error = put_in_place(staged_.front())) return std::unexpected(error);
    staged_.clear();
    return sync_folder(folder_);
  }

  std::lock_guard guard(commit_mutex());
  std::vector<std::pair<std::uint32_t, std::string>> entries;
  for (const Staged& staged : staged_) entries.emplace_back(staged.block_id, staged.temporary);
  const std::string text = commit_record_text(entries);
  const std::string record = folder_ + "/" + std::string(kCommitRecordName);
  // The record's own temporary is a block write's, so a kill before its
  // rename leaves only what the next start clears.
  const std::string record_temporary = folder_ + "/" + temporary_name(0, ::getpid(), g_temporary_sequence++);
  auto written = write_whole_file(record_temporary, O_EXCL, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                                      text.size()), false);
  if (written) written = sync_file(record_temporary);
  if (written && ::rename(record_temporary.c_str(), record.c_str()) != 0) written = std::unexpected(last_error());
  if (!written) {
    ::unlink(record_temporary.c_str());
    return written;
  }
  // The record's rename is the commit point: from the moment it is durable a
  // start puts the files in place even if we do not get to.
  if (auto synced = sync_folder(folder_); !synced) {
    staged_.clear();
    return synced;
  }
  for (const Staged& staged : staged_) {
    if (const std::error_code error = put_in_place(staged)) {
      // Past the commit point the rest is the next start's to put in place:
      // the temporaries stay for it.
      staged_.clear();
      return std::unexpected(error);
    }
  }
  staged_.clear();
  // The renames are durable before the record goes: a record met again names
  // only temporaries that are gone, and moves nothing.
  if (auto synced = sync_folder(folder_); !synced) return synced;
  ::unlink(record.c_str());
  return {};
}

std::size_t settle_commit_record(const std::string& folder) {
  const std::string record = folder + "/" + std::string(kCommitRecordName);
  struct stat st;
  if (::lstat(record.c_str(), &st) != 0) return 0;
  std::optional<std::vector<std::pair<std::uint32_t, std::string>>> entries;
  if (S_ISREG(st.st_mode) && st.st_size < (16 << 20)) {
    int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      std::string text(static_cast<std::size_t>(st.st_size), '\0');
      std::size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
      if (done == text.size()) entries = parse_commit_record(text);
    }
  }
  std::size_t moved = 0;
  if (entries) {
    for (const auto& [block_id, temporary] : *entries) {
      const std::string from = folder + "/" + temporary;
      if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::rename(from.c_str(), fmt::format("{}/{}", folder, block_id).c_str()) == 0) ++moved;
    }
    (void)sync_folder(folder);
  }
  ::unlink(record.c_str());
  (void)sync_folder(folder);
  return moved;
}

bool is_block_write_temporary_name(std::string_view name) {
  if (!take_text(name, ".") || !take_number(name, UINT32_MAX) || !take_text(name, ".")) return false;
  std::optional<std::uint64_t> pid = take_number(name, INT_MAX);
  if (!pid || *pid == 0 || !take_text(name, ".") || !take_number(name, UINT64_MAX)) return false;
  return name == ".tmp";
}

std::size_t remove_block_write_temporaries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  // Collected first: the listing is not disturbed by removals under way.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_block_write_temporary_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  const int dir_fd = ::dirfd(dir);
  std::size_t removed = 0;
  for (const std::string& name : names) {
    // Not followed: a link of that name is not ours to judge, nor where it points.
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string DataFolderInUse::message() const {
  return fmt::format("Another Quorvel process is using the data folder at: {}. Stop it before starting another one.",
                     folder);
}

std::expected<DataFolderLock, DataFolderInUse> lock_data_folder() {
  const std::string folder = data_folder();
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return DataFolderLock{};
  DataFolderLock lock(fd);
  if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(DataFolderInUse{folder});
    return DataFolderLock{};
  }
  // Alone on the folder: no write of another process can be in flight. A
  // commit that a kill cut off after its record goes in place first.
  settle_commit_record(folder);
  remove_block_write_temporaries(folder);
  return lock;
}

std::expected<void, DataFolderInUse> hold_data_folder() {
  struct Held {
    std::mutex mutex;
    std::string folder;
    DataFolderLock lock;
  };
  static Held* held = new Held;  // kept until exit, so no lock is dropped while other threads still write
  const std::string folder = data_folder();
  std::lock_guard guard(held->mutex);
  if (held->lock.held() && held->folder == folder) return {};
  held->lock = DataFolderLock{};
  auto taken = lock_data_folder();
  if (!taken) return std::unexpected(std::move(taken.error()));
  held->lock = std::move(*taken);
  held->folder = folder;
  return {};
}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd_(other.fd_), size_(other.size_), device_(other.device_), inode_(other.inode_) {
  other.fd_ = -1;
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    device_ = other.device_;
    inode_ = other.inode_;
    other.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OpenFile, std::error_code> open_file_with_size(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    auto error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  OpenFile file(fd, static_cast<std::uint64_t>(st.st_size));
  file.device_ = static_cast<std::uint64_t>(st.st_dev);
  file.inode_ = static_cast<std::uint64_t>(st.st_ino);
  return file;
}

std::expected<void, std::error_code> read_exactly_at(const OpenFile& file, std::uint64_t offset, std::uint8_t* out,
                                                     std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    // pread positions and reads in one call, so no seek can fail half-way.
    ssize_t n = ::pread(file.fd(), out + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(make_error_code(FileError::UnexpectedEnd));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<Bytes, std::error_code> read_file_at_offset(const std::string& path, std::uint64_t start,
                                                          std::uint64_t end) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  OpenFile file(fd, 0);
  Bytes buffer(static_cast<std::size_t>(end - start));
  if (auto read = read_exactly_at(file, start, buffer.data(), buffer.size()); !read) {
    return std::unexpected(read.error());
  }
  return buffer;
}

}  // namespace quorvel
