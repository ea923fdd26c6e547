#pragma once
// Requests to other devices that wait for their answer: a request id that no
// other waiting request of this device uses, the hand-over with its further
// attempts, and the bounded wait for the Response that the dispatch of
// incoming messages leaves in the App's awaited responses.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"
#include "app/manager/wrtc/peer_message.hpp"

namespace quorvel {

using PeerRequestClock = std::chrono::steady_clock;

// What the only caller, the catalogue synchronisation, uses.
inline constexpr PeerRequestClock::duration kPeerRequestTimeout = std::chrono::seconds(5);
inline constexpr unsigned kPeerRequestFurtherAttempts = 3;
// Between a hand-over that failed and the next attempt.
inline constexpr PeerRequestClock::duration kPeerRequestRetryPause = std::chrono::seconds(1);
// Answers are looked for by polling, not by notification.
inline constexpr PeerRequestClock::duration kPeerRequestPollPeriod = std::chrono::seconds(1);

// Time and chance as a waiting request sees them; tests put their own in
// place, so that they need not wait real seconds.
struct PeerRequestEnvironment {
  std::function<PeerRequestClock::time_point()> now;
  std::function<boost::asio::awaitable<void>(PeerRequestClock::duration)> sleep;
  // A uniformly distributed number in [0, 1).
  std::function<double()> random_unit;
};

// The steady clock, a timer on the calling task's executor and a random
// generator of the calling thread.
PeerRequestEnvironment system_peer_request_environment();

// A uniformly distributed number in [0, 1) from the calling thread's
// generator, seeded from the system's random source.
double system_random_unit();

// Reserves `id` for a request sent to `peer_id`: true when it was free and
// is now pending, false when it was pending already.
bool register_peer_request_id(App& app, std::uint16_t id, std::uint64_t peer_id);

// Where the search for a free id starts: r x 65535 with the fraction cut
// off, clamped to the id range (so in practice 0 to 65534 for r in [0, 1)).
std::uint16_t first_peer_request_id_candidate(double random_unit);

// Reserves a free request id for a request to `peer_id`, trying the ids
// upwards from the candidate of `random_unit` and wrapping from 65535 to 0.
// An id whose answer still waits in its slot counts as taken. None when all
// 65,536 ids are taken: the search gives up after one full turn rather than
// waiting for one to be freed.
std::optional<std::uint16_t> draw_peer_request_id(App& app, std::uint64_t peer_id, double random_unit);

// Sends `request` to the device under a fresh request id and waits for its
// answer. A hand-over that fails is tried again 1 s later under a new id, at
// most `further_attempts` more times. Once handed over, the answer is looked
// for at once and then once a second; the wait ends, with no further
// attempt, at the first look-time at or after `timeout`. None when no answer
// came in time, when no attempt could hand the request over, or when no
// request id is free. On every return the id is no longer pending and its
// slot is gone, so that a late answer is dropped.
boost::asio::awaitable<std::optional<PeerResponse>> request_peer_with_timeout(
    App& app, std::uint64_t peer_id, PeerRequest request, PeerRequestClock::duration timeout,
    unsigned further_attempts, PeerRequestEnvironment environment);

// The same with the system's clock, timer and random source.
boost::asio::awaitable<std::optional<PeerResponse>> request_peer_with_timeout(App& app, std::uint64_t peer_id,
                                                                              PeerRequest request,
                                                                              PeerRequestClock::duration timeout,
                                                                              unsigned further_attempts);

}  // namespace quorvel
