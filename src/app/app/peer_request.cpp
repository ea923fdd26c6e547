#include "app/app/peer_request.hpp"

#include <cmath>
#include <random>
#include <utility>

#include "platform/linux/timer.hpp"

namespace quorvel {

namespace {

constexpr std::uint32_t kPeerRequestIdCount = 65536;

boost::asio::awaitable<void> system_sleep(PeerRequestClock::duration duration) { co_await sleep_for(duration); }

// Abandons the wait of `id`: a late answer then finds neither the id nor a
// slot, and is dropped.
// The id goes first: until the slot is gone too, a new draw passes over the
// id, so a release can never free a reservation made after it.
void abandon_peer_request(App& app, std::uint16_t id) {
  app.release_peer_request_id(id);
  app.forget_awaited_response(id);
}

// The dispatch frees an id as soon as its answer arrives, while the answer
// waits in its slot for the next look; an id whose slot is still there is
// not free, or a new request would empty that slot and take the answer
// meant for the old one.
bool reserve_if_free(App& app, std::uint16_t id, std::uint64_t peer_id) {
  if (!register_peer_request_id(app, id, peer_id)) return false;
  if (!app.awaits_peer_response(id)) return true;
  app.release_peer_request_id(id);
  return false;
}

}  // namespace

double system_random_unit() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

PeerRequestEnvironment system_peer_request_environment() {
  return PeerRequestEnvironment{[] { return PeerRequestClock::now(); }, system_sleep, system_random_unit};
}

bool register_peer_request_id(App& app, std::uint16_t id, std::uint64_t peer_id) {
  return app.reserve_peer_request_id(id, peer_id);
}

std::uint16_t first_peer_request_id_candidate(double random_unit) {
  const double scaled = random_unit * 65535.0;
  // Not-a-number fails both tests and starts at 0.
  if (!(scaled > 0.0)) return 0;
  if (!(scaled < 65535.0)) return 65535;
  return static_cast<std::uint16_t>(scaled);
}

std::optional<std::uint16_t> draw_peer_request_id(App& app, std::uint64_t peer_id, double random_unit) {
  std::uint16_t candidate = first_peer_request_id_candidate(random_unit);
  for (std::uint32_t tried = 0; tried < kPeerRequestIdCount; ++tried) {
    if (reserve_if_free(app, candidate, peer_id)) return candidate;
    // Wraps from 65535 to 0.
    ++candidate;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<PeerResponse>> request_peer_with_timeout(
    App& app, std::uint64_t peer_id, PeerRequest request, PeerRequestClock::duration timeout,
    unsigned further_attempts, PeerRequestEnvironment environment) {
  std::uint16_t id = 0;
  for (unsigned attempts_left = further_attempts;; --attempts_left) {
    std::optional<std::uint16_t> drawn = draw_peer_request_id(app, peer_id, environment.random_unit());
    if (!drawn) co_return std::nullopt;
    id = *drawn;

    // The slot exists before the hand-over: an answer that comes back
    // before the sender has even returned is kept, not dropped.
    app.await_peer_response(id);
    const PeerMessage message{PeerMessage::Request{id, request}};
    const bool not_handed_over = app.send_peer_message(peer_id, message);
    if (!not_handed_over) break;

    if (attempts_left == 0) {
      abandon_peer_request(app, id);
      co_return std::nullopt;
    }
    const PeerRequestClock::duration pause = kPeerRequestRetryPause;
    co_await environment.sleep(pause);
    abandon_peer_request(app, id);
  }

  const PeerRequestClock::time_point deadline = environment.now() + timeout;
  for (;;) {
    if (environment.now() >= deadline) {
      abandon_peer_request(app, id);
      co_return std::nullopt;
    }
    // The dispatch freed the id when it accepted the answer.
    if (std::optional<PeerResponse> answer = app.take_awaited_response(id)) co_return std::move(answer);
    const PeerRequestClock::duration period = kPeerRequestPollPeriod;
    co_await environment.sleep(period);
  }
}

boost::asio::awaitable<std::optional<PeerResponse>> request_peer_with_timeout(App& app, std::uint64_t peer_id,
                                                                              PeerRequest request,
                                                                              PeerRequestClock::duration timeout,
                                                                              unsigned further_attempts) {
  // Not a coroutine itself: the arguments go straight into the frame of the
  // one that waits.
  return request_peer_with_timeout(app, peer_id, std::move(request), timeout, further_attempts,
                                   system_peer_request_environment());
}

}  // namespace quorvel
