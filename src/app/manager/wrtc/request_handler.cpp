#include "app/manager/wrtc/request_handler.hpp"

#include "app/manager/wrtc/handshake.hpp"
#include "app/manager/wrtc/llm_service.hpp"
#include "app/manager/wrtc/media_service.hpp"
#include "app/manager/wrtc/terminal.hpp"
#include "db/pdb.hpp"
#include "platform/linux/runtime.hpp"
#include "storage/device_pairing.hpp"

namespace quorvel {

namespace {

// The date of the device's pairing; none when it has none, or when the
// pairings cannot be read just now. Nothing is created.
std::optional<DateTime> pairing_date_now(App& app, std::uint64_t peer_id) {
  auto folder = app.lock_data_folder_for_writing();
  // The look-up stores an empty map when none is stored; after a sign-out
  // nothing may be written, and there is no pairing left to report.
  if (app.signed_out()) return std::nullopt;
  auto pairing = get_device_pairing(app.connection(), peer_id);
  if (!pairing || !*pairing) return std::nullopt;
  return (*pairing)->last_sync_date;
}

void set_pairing_date_now(App& app, std::uint64_t peer_id, std::optional<DateTime> date) {
  auto folder = app.lock_data_folder_for_writing();
  if (app.signed_out()) return;
  sqlite3* catalogue = app.connection();
  if (!store_pairing_sync_date(catalogue, peer_id, date, WhenUnpaired::Pair)) return;
  (void)write_head_block_index(catalogue);
}

// A request that waits for its turn is still wanted while the connection it
// came with is the device's connection; one that came through the relay with
// no connection there waits only as long as the bounds allow.
PlaceAsker asker_of(WrtcManager& registry, std::uint64_t peer_id) {
  std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id);
  if (!record) return PlaceAsker{peer_id, {}};
  std::weak_ptr<WrtcConnection> came_with = record;
  return PlaceAsker{peer_id, [&registry, peer_id, came_with] {
                      std::shared_ptr<WrtcConnection> now = registry.find_connection(peer_id);
                      if (!now || now != came_with.lock()) return false;
                      return now->state() != WrtcConnectionState::Dead;
                    }};
}

// Each kind is served in a coroutine of its own: one frame holding every
// kind's state would be large for a short request.

boost::asio::awaitable<std::optional<PeerResponse>> serve_list(App& app, std::uint64_t peer_id) {
  App* target = &app;
  std::optional<DateTime> date = co_await run_blocking([target, peer_id] { return pairing_date_now(*target, peer_id); });
  PeerResponse::ListPreviewsAvailable answer{date, app.media_library.preview_list.copy()};
  co_return PeerResponse{std::move(answer)};
}

boost::asio::awaitable<std::optional<PeerResponse>> serve_set_date(App& app, std::uint64_t peer_id,
                                                                  std::optional<DateTime> date) {
  App* target = &app;
  co_await run_blocking([target, peer_id, date] { set_pairing_date_now(*target, peer_id, date); });
  co_return PeerResponse{PeerResponse::SetListPreviewsAvailableLastSyncDate{date}};
}

boost::asio::awaitable<std::optional<PeerResponse>> serve_video(App& app, PeerRequest::VideoSegment request,
                                                               PlaceAsker asker) {
  PeerResponse::VideoSegment answer =
      co_await serve_video_segment(app, request, video_encoder_preference(), media_service_limits(), std::move(asker));
  co_return PeerResponse{std::move(answer)};
}

boost::asio::awaitable<std::optional<PeerResponse>> serve_audio(App& app, PeerRequest::AudioSegment request,
                                                               PlaceAsker asker) {
  std::optional<PeerResponse::AudioSegment> answer =
      co_await serve_audio_segment(app, request, media_service_limits(), std::move(asker));
  if (!answer) co_return std::nullopt;
  co_return PeerResponse{std::move(*answer)};
}

boost::asio::awaitable<std::optional<PeerResponse>> serve_content(App& app, PeerRequest::ReadPreviewContent request) {
  std::optional<PeerResponse::ReadPreviewContent> answer = co_await serve_preview_content(app, request);
  if (!answer) co_return std::nullopt;
  co_return PeerResponse{std::move(*answer)};
}

boost::asio::awaitable<std::optional<PeerResponse>> serve_handshake(App& app, WrtcManager& registry,
                                                                   std::uint64_t peer_id, std::string offer) {
  std::optional<PeerResponse> answer = co_await answer_handshake(app, registry, std::move(offer), peer_id);
  co_return answer;
}

boost::asio::awaitable<std::optional<PeerResponse>> serve_chat(App& app, std::uint64_t peer_id,
                                                              PeerRequest::LLMSendMessage request, PlaceAsker asker) {
  PeerResponse answer = co_await serve_llm_send_message(app, peer_id, std::move(request), std::move(asker));
  co_return answer;
}

boost::asio::awaitable<std::optional<PeerResponse>> serve_connect(App& app, WrtcManager& registry,
                                                                 std::uint64_t peer_id,
                                                                 PeerRequest::TerminalConnect request, bool relayed) {
  PeerResponse answer = co_await serve_terminal_connect(app, registry, peer_id, request, relayed);
  co_return answer;
}

boost::asio::awaitable<std::optional<PeerResponse>> serve_input(App& app, WrtcManager& registry,
                                                               std::uint64_t peer_id,
                                                               PeerRequest::TerminalInput request, bool relayed) {
  PeerResponse answer = co_await serve_terminal_input(app, registry, peer_id, std::move(request), relayed);
  co_return answer;
}

boost::asio::awaitable<std::optional<PeerResponse>> serve_resize() {
  // A terminal keeps the size it was opened with.
  co_return PeerResponse{PeerResponse::TerminalInput{std::nullopt}};
}

}  // namespace

// Not a coroutine itself: the request's fields go straight into the frame
// of the coroutine that serves its kind.
boost::asio::awaitable<std::optional<PeerResponse>> handle_peer_request(App& app, WrtcManager& registry,
                                                                       std::uint64_t peer_id, std::uint16_t,
                                                                       PeerRequest request, bool relayed) {
  if (std::holds_alternative<PeerRequest::ListPreviewsAvailable>(request.value)) return serve_list(app, peer_id);
  if (auto* set = std::get_if<PeerRequest::SetListPreviewsAvailableLastSyncDate>(&request.value)) {
    return serve_set_date(app, peer_id, set->last_sync_date);
  }
  if (auto* video = std::get_if<PeerRequest::VideoSegment>(&request.value)) {
    return serve_video(app, *video, asker_of(registry, peer_id));
  }
  if (auto* audio = std::get_if<PeerRequest::AudioSegment>(&request.value)) {
    return serve_audio(app, *audio, asker_of(registry, peer_id));
  }
  if (auto* content = std::get_if<PeerRequest::ReadPreviewContent>(&request.value)) {
    return serve_content(app, *content);
  }
  if (auto* offer = std::get_if<PeerRequest::WrtcHandshake>(&request.value)) {
    return serve_handshake(app, registry, peer_id, std::move(offer->offer));
  }
  if (auto* chat = std::get_if<PeerRequest::LLMSendMessage>(&request.value)) {
    return serve_chat(app, peer_id, std::move(*chat), asker_of(registry, peer_id));
  }
  if (auto* connect = std::get_if<PeerRequest::TerminalConnect>(&request.value)) {
    return serve_connect(app, registry, peer_id, *connect, relayed);
  }
  if (auto* input = std::get_if<PeerRequest::TerminalInput>(&request.value)) {
    return serve_input(app, registry, peer_id, std::move(*input), relayed);
  }
  return serve_resize();
}

}  // namespace quorvel
