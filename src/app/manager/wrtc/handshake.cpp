#include "app/manager/wrtc/handshake.hpp"

#include <chrono>
#include <string_view>

#include "app/app/peer_request.hpp"
#include "app/manager/wrtc/events.hpp"
#include "app/manager/wrtc/ice_exchange.hpp"
#include "app/manager/wrtc/keepalive.hpp"
#include "app/manager/wrtc/send.hpp"
#include "platform/linux/timer.hpp"
#include "platform/linux/wrtc_description.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kAlreadyInitiating = "already initiating or initiated connection";
constexpr std::string_view kInitiateConnectionFailed = "[wrtc][initiate] failed to initiate wrtc connection: ";
constexpr std::string_view kInitiateOfferFailed = "[wrtc][initiate] failed to initiate offer and set_local_description: ";
constexpr std::string_view kInitiateSendFailed = "[wrtc][initiate] failed to send wrtc handshake request";
constexpr std::string_view kOwnDevice = "[wrtc][initiate] the device is this device itself";
constexpr std::string_view kTooManyOpening = "[wrtc][initiate] too many connections are being opened";

WrtcConfig config_of(const WrtcManager& registry) {
  return registry.connection_config ? *registry.connection_config : configured_wrtc_config();
}

std::shared_ptr<WrtcConnection> new_record(WrtcManager& registry, std::uint64_t peer_id,
                                           PlatformWrtcConnection platform, WrtcConnectionState state,
                                           OpeningSlot opening) {
  auto record = std::make_shared<WrtcConnection>(std::move(platform), state);
  record->keepalive_task = start_keepalive_timer(registry, peer_id);
  const DateTime now = registry_now(registry);
  record->update([&](WrtcConnection::Guarded& guarded) {
    guarded.registered_at = now;
    guarded.opening.emplace(std::move(opening));
  });
  return record;
}

// The session id of an origin line "o=<user> <session id> ...".
std::string origin_session_id(const std::string& origin) {
  std::size_t start = origin.find(' ');
  if (start == std::string::npos) return {};
  std::size_t end = origin.find(' ', start + 1);
  return origin.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// Orders decimal session ids by value.
bool session_id_greater(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

constexpr int kAnswerAttempts = 50;
constexpr std::chrono::milliseconds kAnswerRetryPause{10};

// Outside the coroutine: g++ 12 mishandles a call that never returns inside
// one.
PlatformWrtcConnection answering_connection(std::expected<PlatformWrtcConnection, WrtcError> created) {
  if (!created) fatal("failed to initiate wrtc connection");
  return std::move(*created);
}

enum class OfferMeeting { Answer, OursWins, OwnOffer };

// How an incoming offer stands against this side's own offer to the same
// peer, while this side's offering connection is registered (its answer may
// already have been applied: the peer then gave its own offer up, and this
// one is late).
boost::asio::awaitable<OfferMeeting> meet_offer(WrtcManager& registry, std::uint64_t peer_id,
                                                const std::string& offer) {
  std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id);
  if (!record) co_return OfferMeeting::Answer;
  // Whether the record still offers, and when it sent its offer.
  using Offering = std::optional<std::optional<DateTime>>;
  const Offering offered_at = record->read([](const WrtcConnection::Guarded& guarded) -> Offering {
    if (guarded.state != WrtcConnectionState::Initiating) return std::nullopt;
    return Offering(std::in_place, guarded.offered_at);
  });
  if (!offered_at) co_return OfferMeeting::Answer;
  PlatformWrtcConnection platform = record->platform;
  // Else a lost offer would keep the peer out until this process ends:
  // nothing else ever replaces an offering record.
  const bool lost = !*offered_at || registry_now(registry) - **offered_at > kOfferMeetingTime;
  std::optional<std::string> ours = co_await local_description_json(platform);
  if (!ours) co_return OfferMeeting::Answer;
  std::optional<std::string> our_origin = session_origin(*ours);
  std::optional<std::string> their_origin = session_origin(offer);
  if (!our_origin || !their_origin) co_return OfferMeeting::Answer;
  if (*our_origin == *their_origin) co_return OfferMeeting::OwnOffer;
  if (lost) co_return OfferMeeting::Answer;
  co_return session_id_greater(origin_session_id(*our_origin), origin_session_id(*their_origin))
      ? OfferMeeting::OursWins
      : OfferMeeting::Answer;
}

// The answer that a new connection made from the peer's offer holds, read
// back with the candidates gathered so far; none when the offer could not
// be answered. The connection is not registered yet.
boost::asio::awaitable<std::optional<std::string>> answer_on(PlatformWrtcConnection platform, std::string offer) {
  const bool refused = co_await set_remote_description_blocking(platform, std::move(offer));
  if (refused) co_return std::nullopt;
  std::optional<std::string> answer = co_await create_answer(platform);
  if (!answer) co_return std::nullopt;
  const bool applied = co_await apply_local_description(platform, std::move(*answer));
  if (!applied) co_return std::nullopt;
  co_return co_await local_description_json(platform);
}

// A new connection for the peer made from its offer, registered once it
// holds its answer; the answer, or none when the offer could not be
// answered (nothing registered).
boost::asio::awaitable<std::optional<std::string>> answer_offer(App& app, WrtcManager& registry, std::string offer,
                                                                std::uint64_t peer_id, OpeningSlot opening) {
  WrtcConfig config = config_of(registry);
  WrtcEventHandler handler = connection_event_handler(app, registry);
  auto created = co_await create_peer_connection(std::move(config), peer_id, std::move(handler));
  PlatformWrtcConnection platform = answering_connection(std::move(created));

  std::optional<std::string> described = co_await answer_on(platform, std::move(offer));
  if (!described) {
    // Its candidates, gathered meanwhile, would wait for a record that never comes.
    platform.peer_binding->clear();
    co_return std::nullopt;
  }
  registry.register_connection(
      peer_id, new_record(registry, peer_id, platform, WrtcConnectionState::Answering, std::move(opening)));
  flush_pending_ice_candidates(registry, peer_id);
  co_return described;
}

}  // namespace

std::string to_string(const InitiateError& error) {
  switch (error.kind) {
    case InitiateFailure::AlreadyInitiating:
      return std::string(kAlreadyInitiating);
    case InitiateFailure::OwnDevice:
      return std::string(kOwnDevice);
    case InitiateFailure::TooManyOpening:
      return std::string(kTooManyOpening);
    case InitiateFailure::ConnectionFailed:
      return std::string(kInitiateConnectionFailed) + error.cause;
    case InitiateFailure::OfferFailed:
      return std::string(kInitiateOfferFailed) + error.cause;
    case InitiateFailure::SendFailed:
      return std::string(kInitiateSendFailed);
  }
  return std::string(kInitiateSendFailed);
}

boost::asio::awaitable<std::expected<void, InitiateError>> initiate_connection(App& app, WrtcManager& registry,
                                                                               std::uint64_t peer_id) {
  using Failed = std::unexpected<InitiateError>;
  if (registry.find_connection(peer_id)) co_return Failed({InitiateFailure::AlreadyInitiating, {}});
  if (registry.is_own_device(peer_id)) co_return Failed({InitiateFailure::OwnDevice, {}});
  std::shared_ptr<AsyncMutex> handshake = registry.handshake_lock(peer_id);
  AsyncMutex::Guard serialised = co_await handshake->lock();
  if (registry.find_connection(peer_id)) co_return Failed({InitiateFailure::AlreadyInitiating, {}});
  std::optional<OpeningSlot> opening = registry.reserve_opening(app.is_account_device(peer_id));
  if (!opening) co_return Failed({InitiateFailure::TooManyOpening, {}});

  WrtcConfig config = config_of(registry);
  WrtcEventHandler handler = connection_event_handler(app, registry);
  auto created = co_await create_peer_connection(std::move(config), peer_id, std::move(handler));
  if (!created) co_return Failed({InitiateFailure::ConnectionFailed, created.error().message});
  PlatformWrtcConnection platform = std::move(*created);

  auto offer = co_await create_offer(platform);
  if (!offer) co_return Failed({InitiateFailure::OfferFailed, offer.error().message});

  std::shared_ptr<WrtcConnection> record =
      new_record(registry, peer_id, platform, WrtcConnectionState::Initiating, std::move(*opening));
  const DateTime offered_at = registry_now(registry);
  record->update([offered_at](WrtcConnection::Guarded& guarded) { guarded.offered_at = offered_at; });
  // Another handshake may have registered the peer meanwhile; replacing it
  // would drop a connection the peer may be answering, so this one gives way.
  if (!registry.register_unless_present(peer_id, record)) {
    platform.peer_binding->clear();
    close_connection(*record);
    co_return Failed({InitiateFailure::AlreadyInitiating, {}});
  }
  // Remote candidates held from an earlier connection mean nothing to this
  // one; the local ones gathered since the offer go ahead of it.
  for (const PendingIceCandidate& entry : registry.take_pending_ice_candidates(peer_id)) {
    if (entry.local) send_local_ice_candidate(registry, peer_id, entry.candidate);
  }

  std::optional<std::uint16_t> request_id = draw_peer_request_id(app, peer_id, system_random_unit());
  if (!request_id) co_return Failed({InitiateFailure::SendFailed, {}});
  // Frees the id only while it still waits for this peer's answer: the
  // answer clears it, since a newer request may hold the id then. Set
  // before the offer leaves, which its answer may overtake.
  record->update([&app, peer_id, id = *request_id](WrtcConnection::Guarded& guarded) {
    guarded.forget_offer = [&app, peer_id, id] { (void)app.take_pending_peer_request(peer_id, id); };
  });
  PeerMessage message{PeerMessage::Request{*request_id, PeerRequest{PeerRequest::WrtcHandshake{std::move(*offer)}}}};
  if (send_to_peer(registry, message, peer_id)) {
    // Nothing will answer an offer that never left.
    record->update([](WrtcConnection::Guarded& guarded) { guarded.forget_offer = nullptr; });
    app.release_peer_request_id(*request_id);
    co_return Failed({InitiateFailure::SendFailed, {}});
  }
  co_return std::expected<void, InitiateError>{};
}

boost::asio::awaitable<std::optional<PeerResponse>> answer_handshake(App& app, WrtcManager& registry,
                                                                     std::string offer, std::uint64_t peer_id) {
  std::shared_ptr<AsyncMutex> handshake = registry.handshake_lock(peer_id);
  AsyncMutex::Guard serialised = co_await handshake->lock();
  const OfferMeeting meeting = co_await meet_offer(registry, peer_id, offer);
  if (meeting == OfferMeeting::OursWins) co_return std::nullopt;
  if (meeting == OfferMeeting::OwnOffer) {
    // The relay brought this device's own offer back: the listed device is
    // this one.
    registry.add_own_device(peer_id);
    registry.mark_connection_dead(peer_id);
    co_return std::nullopt;
  }

  if (std::shared_ptr<WrtcConnection> previous = registry.remove_connection(peer_id)) {
    // Superseded, this side's own offer will get no answer.
    forget_offer(*previous);
    // Its late events must not touch the connection that replaces it.
    if (previous->platform.peer_binding) previous->platform.peer_binding->clear();
    previous->update([&previous](WrtcConnection::Guarded& guarded) {
      // Its place among the connections not open yet goes to the new one.
      guarded.opening.reset();
      close_connection(*previous);
    });
  }

  // Refused before any connection is made: what does not read as a
  // description (too long, too deep, not one) costs nothing more.
  if (!parse_session_description(offer)) co_return PeerResponse{PeerResponse::WrtcHandshakeFailed{}};
  std::optional<OpeningSlot> opening = registry.reserve_opening(app.is_account_device(peer_id));
  if (!opening) co_return PeerResponse{PeerResponse::WrtcHandshakeFailed{}};

  std::optional<std::string> described =
      co_await answer_offer(app, registry, std::move(offer), peer_id, std::move(*opening));
  if (!described) co_return PeerResponse{PeerResponse::WrtcHandshakeFailed{}};
  co_return PeerResponse{PeerResponse::WrtcHandshake{std::move(*described)}};
}

boost::asio::awaitable<void> apply_handshake_answer(App&, WrtcManager& registry, std::uint64_t peer_id,
                                                    PeerResponse::WrtcHandshake answer) {
  std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id);
  if (!record) co_return;
  const bool waiting = record->update([](WrtcConnection::Guarded& guarded) {
    // An answer to an offer whose connection has since been replaced (the
    // peer's own offer came first) belongs to nothing registered now.
    if (guarded.state != WrtcConnectionState::Initiating) return false;
    // The answer came under the offer's id, which is no longer pending.
    guarded.forget_offer = nullptr;
    return true;
  });
  if (!waiting) co_return;
  PlatformWrtcConnection platform = record->platform;
  // The peer's candidates reach the connection's task meanwhile, and each
  // one holds the connection for a moment: an answer met while the
  // connection is busy, and the offer still waits, is tried again shortly.
  // Any other refusal stands.
  if (parse_session_description(answer.answer)) {
    for (int attempt = 0; attempt < kAnswerAttempts; ++attempt) {
      const RemoteDescriptionOutcome outcome = co_await set_remote_description(platform, answer.answer);
      if (outcome == RemoteDescriptionOutcome::Applied) co_return;
      if (outcome == RemoteDescriptionOutcome::Refused) break;
      if (signaling_state(platform) != WrtcSignalingState::HaveLocalOffer) break;
      co_await sleep_for(kAnswerRetryPause);
    }
  }
  std::shared_ptr<WrtcConnection> current = registry.find_connection(peer_id);
  if (current && current->platform.id() == platform.id()) registry.mark_connection_dead(peer_id);
}

boost::asio::awaitable<void> handle_handshake_failed(App& app, WrtcManager& registry, std::uint64_t peer_id) {
  if (std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id)) {
    // The refusal came under the offer's id, which is no longer pending.
    record->update([](WrtcConnection::Guarded& guarded) { guarded.forget_offer = nullptr; });
    registry.mark_connection_dead(peer_id);
    co_return;
  }
  (void)co_await initiate_connection(app, registry, peer_id);
}

}  // namespace quorvel
