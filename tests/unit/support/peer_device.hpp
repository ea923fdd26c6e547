#pragma once
// The other device that the peer-service tests speak with.

#include <cstdint>

namespace quorvel::testing {

inline constexpr std::uint64_t kPeer = 0xA11CE;

}  // namespace quorvel::testing
