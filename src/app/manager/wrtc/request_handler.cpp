#include "app/manager/wrtc/request_handler.hpp"

namespace quorvel {

// Requests are not served yet: every one goes unanswered and the asking
// device's own wait ends it.
boost::asio::awaitable<std::optional<PeerResponse>> handle_peer_request(App&, WrtcManager&, std::uint64_t,
                                                                       std::uint16_t, PeerRequest, bool) {
  co_return std::nullopt;
}

}  // namespace quorvel
