#include "app/manager/wrtc/response_handler.hpp"

#include "app/manager/wrtc/handshake.hpp"
#include "app/manager/wrtc/preview_import.hpp"

namespace quorvel {

boost::asio::awaitable<void> handle_peer_response(App& app, WrtcManager& registry, std::uint64_t peer_id,
                                                  std::uint16_t request_id, PeerResponse response) {
  if (auto* list = std::get_if<PeerResponse::ListPreviewsAvailable>(&response.value)) {
    // The other device's date is its own business: this import records the
    // date that it sends back itself.
    std::vector<MediaPreview> previews = std::move(list->previews);
    co_await import_peer_previews(app, peer_id, std::move(previews));
    co_return;
  }
  if (auto* answer = std::get_if<PeerResponse::WrtcHandshake>(&response.value)) {
    PeerResponse::WrtcHandshake taken = std::move(*answer);
    co_await apply_handshake_answer(app, registry, peer_id, std::move(taken));
    co_return;
  }
  if (std::holds_alternative<PeerResponse::WrtcHandshakeFailed>(response.value)) {
    co_await handle_handshake_failed(app, registry, peer_id);
    co_return;
  }
  // Never asked for by this program.
  if (std::holds_alternative<PeerResponse::VideoSegment>(response.value) ||
      std::holds_alternative<PeerResponse::LLMSendMessage>(response.value)) {
    co_return;
  }
  // Left for the request that waits for it; dropped when it gave up.
  app.store_awaited_response(request_id, std::move(response));
}

}  // namespace quorvel
