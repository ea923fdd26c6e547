#pragma once
// Random values and digests for tokens, codes and ids. Everything random
// comes from OpenSSL's generator; tokens and codes are kept only as digests.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "encoding/compact.hpp"

namespace quorvel::server {

using Digest = std::array<std::uint8_t, 32>;

// `count` bytes from the system's secure generator. A generator that fails
// leaves nothing safe to hand out, which no caller can mend: fatal.
Bytes random_bytes(std::size_t count);

// Uniform below `bound` (no modulo bias); `bound` is at least 1.
std::uint64_t random_below(std::uint64_t bound);

// A random id in 1 .. 2^63 - 1: never 0, and positive in a signed 64-bit column.
std::uint64_t random_device_id();

Digest sha256(ByteView data);

// HMAC-SHA-256 of `data` under `key`.
Digest hmac_sha256(ByteView key, ByteView data);

// The bytes of the key that sign-in codes are digested with.
inline constexpr std::size_t kCodeKeyBytes = 32;

// The code key kept at `path`: read when it is there, else made from the
// secure generator and written owner-only (0600) before it is used. Gives
// the reason when the file cannot be read, written or is not a key.
std::expected<Bytes, std::string> load_or_make_key(const std::string& path);

// Compares in time that does not depend on where the digests differ.
bool digests_equal(ByteView a, ByteView b);

}  // namespace quorvel::server
