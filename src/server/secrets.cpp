#include "server/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>

#include "platform/shared/fatal.hpp"

namespace quorvel::server {

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    fatal("[server] the secure random generator failed");
  }
  return out;
}

std::uint64_t random_below(std::uint64_t bound) {
  if (bound == 0) fatal("[server] random_below(0)");
  // Rejects the top part of the range that would make low values likelier.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  while (true) {
    Bytes raw = random_bytes(8);
    std::uint64_t value = 0;
    for (std::uint8_t byte : raw) value = value << 8 | byte;
    if (value < limit) return value % bound;
  }
}

std::uint64_t random_device_id() { return 1 + random_below(INT64_MAX); }

Digest sha256(ByteView data) {
  Digest out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size()) {
    fatal("[server] SHA-256 failed");
  }
  return out;
}

Digest hmac_sha256(ByteView key, ByteView data) {
  Digest out{};
  unsigned int size = 0;
  static const std::uint8_t empty = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
           data.empty() ? &empty : data.data(), data.size(), out.data(), &size) == nullptr ||
      size != out.size()) {
    fatal("[server] HMAC-SHA-256 failed");
  }
  return out;
}

namespace {

std::expected<Bytes, std::string> read_key(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(path + ": cannot open: " + std::strerror(errno));
  Bytes key(kCodeKeyBytes + 1);
  const ssize_t n = ::read(fd, key.data(), key.size());
  const int read_error = errno;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) ::fchmod(fd, 0600);
  ::close(fd);
  if (n < 0) return std::unexpected(path + ": cannot read: " + std::strerror(read_error));
  if (static_cast<std::size_t>(n) != kCodeKeyBytes) {
    return std::unexpected(path + ": not a key of " + std::to_string(kCodeKeyBytes) + " bytes");
  }
  key.resize(kCodeKeyBytes);
  return key;
}

}  // namespace

std::expected<Bytes, std::string> load_or_make_key(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) return read_key(path);
  // Written whole under a name of this process and then linked into place,
  // so that a crash never leaves a short key and, of two processes making
  // one at once, both end up with the one that was linked first.
  const std::string temporary = path + ".new." + std::to_string(::getpid());
  const Bytes key = random_bytes(kCodeKeyBytes);
  const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return std::unexpected(temporary + ": cannot create: " + std::strerror(errno));
  const bool written = ::fchmod(out, 0600) == 0 &&
                       ::write(out, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(out) == 0;
  const int write_error = errno;
  ::close(out);
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(temporary + ": cannot write: " + std::strerror(write_error));
  }
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (linked != 0 && link_error == EEXIST) return read_key(path);
  if (linked != 0) return std::unexpected(path + ": cannot write: " + std::strerror(link_error));
  return key;
}

bool digests_equal(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvel::server
