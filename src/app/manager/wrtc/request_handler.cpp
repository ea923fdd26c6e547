#include "app/manager/wrtc/request_handler.hpp"

#include "app/manager/wrtc/handshake.hpp"

namespace quorvel {

// Only the handshake is served yet: every other request goes unanswered and
// the asking device's own wait ends it.
boost::asio::awaitable<std::optional<PeerResponse>> handle_peer_request(App& app, WrtcManager& registry,
                                                                       std::uint64_t peer_id, std::uint16_t,
                                                                       PeerRequest request, bool) {
  if (auto* handshake = std::get_if<PeerRequest::WrtcHandshake>(&request.value)) {
    std::string offer = std::move(handshake->offer);
    co_return co_await answer_handshake(app, registry, std::move(offer), peer_id);
  }
  co_return std::nullopt;
}

}  // namespace quorvel
