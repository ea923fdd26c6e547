#include "platform/linux/fileio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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
  std::string path = block_file_path(block_id);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  OpenFile file(fd, 0);
  // Read straight into a buffer of the file's size, so that a list block of
  // megabytes is neither copied through a chunk nor grown step by step; the
  // loop still reads to the end should the file have grown meanwhile.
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
  static std::atomic<std::uint64_t> sequence{0};
  std::string folder = data_folder();
  std::string target = fmt::format("{}/{}", folder, block_id);
  std::string temp = folder + "/" + temporary_name(block_id, ::getpid(), sequence++);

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

DataFolderLock lock_data_folder() {
  const std::string folder = data_folder();
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  DataFolderLock lock(fd);
  // Every running instance holds the lock shared, so taking it alone means
  // that no other instance can be writing here.
  if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0) remove_block_write_temporaries(folder);
  if (flock_retrying(fd, LOCK_SH) != 0) return {};
  return lock;
}

void hold_data_folder() {
  struct Held {
    std::mutex mutex;
    std::string folder;
    DataFolderLock lock;
  };
  static Held* held = new Held;  // kept until exit, so no lock is dropped while other threads still write
  const std::string folder = data_folder();
  std::lock_guard guard(held->mutex);
  if (held->lock.held() && held->folder == folder) return;
  held->lock = DataFolderLock{};
  held->lock = lock_data_folder();
  held->folder = folder;
}

OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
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
  return OpenFile(fd, static_cast<std::uint64_t>(st.st_size));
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
