#include "server/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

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

bool digests_equal(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvel::server
