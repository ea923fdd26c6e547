#pragma once
// A connection record whose platform side has a binding and no command
// queue, as if its command task had already ended.

#include <cstdint>
#include <memory>

#include "app/manager/wrtc/registry.hpp"

namespace quorvel::testing {

inline std::shared_ptr<WrtcConnection> bare_record(std::uint64_t peer_id,
                                                   WrtcConnectionState state = WrtcConnectionState::Initiating) {
  PlatformWrtcConnection platform;
  platform.peer_binding = std::make_shared<PeerBinding>(peer_id);
  return std::make_shared<WrtcConnection>(std::move(platform), state);
}

}  // namespace quorvel::testing
