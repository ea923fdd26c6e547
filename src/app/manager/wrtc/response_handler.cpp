#include "app/manager/wrtc/response_handler.hpp"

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
  if (std::holds_alternative<PeerResponse::WrtcHandshake>(response.value)) {
    // TODO(handshake): apply the answer to the connection with the
    // handshake's answer handling once the connection handshake is in;
    // until then an answer without a connection to apply it to is dropped.
    co_return;
  }
  if (std::holds_alternative<PeerResponse::WrtcHandshakeFailed>(response.value)) {
    if (registry.find_connection(peer_id)) {
      registry.mark_connection_dead(peer_id);
    }
    // TODO(handshake): otherwise start a new connection to the device with
    // initiate_connection once the connection handshake is in.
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
