#include "app/manager/wrtc/response_handler.hpp"

namespace quorvel {

// Answers are left for the request that waits for them; one whose waiter
// has given up is dropped.
boost::asio::awaitable<void> handle_peer_response(App& app, WrtcManager&, std::uint64_t, std::uint16_t request_id,
                                                  PeerResponse response) {
  app.store_awaited_response(request_id, std::move(response));
  co_return;
}

}  // namespace quorvel
