#include "app/manager/wrtc/response_handler.hpp"

#include "app/manager/wrtc/handshake.hpp"

namespace quorvel {

// The handshake's answers act on the connection; every other answer is left
// for the request that waits for it, and one whose waiter has given up is
// dropped.
boost::asio::awaitable<void> handle_peer_response(App& app, WrtcManager& registry, std::uint64_t peer_id,
                                                  std::uint16_t request_id, PeerResponse response) {
  if (auto* answer = std::get_if<PeerResponse::WrtcHandshake>(&response.value)) {
    PeerResponse::WrtcHandshake taken = std::move(*answer);
    co_await apply_handshake_answer(app, registry, peer_id, std::move(taken));
    co_return;
  }
  if (std::holds_alternative<PeerResponse::WrtcHandshakeFailed>(response.value)) {
    co_await handle_handshake_failed(app, registry, peer_id);
    co_return;
  }
  app.store_awaited_response(request_id, std::move(response));
}

}  // namespace quorvel
