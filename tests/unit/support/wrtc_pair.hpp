#pragma once
// Two real WebRTC connections of this process talking to each other over
// loopback, with everything each one reports recorded for the tests.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <thread>

#include "platform/linux/runtime.hpp"
#include "platform/linux/wrtc.hpp"

namespace quorvel {

using namespace std::chrono_literals;

// Tests never use STUN and never leave the loopback interface, whatever the
// build's defaults are.
inline WrtcConfig loopback_config() { return WrtcConfig{{}, WrtcInterfaces::LoopbackOnly}; }

// Everything one connection reported, and what to do with its local
// candidates: hand them to the other connection's command queue.
class Peer {
 public:
  void record(WrtcEvent event) {
    std::lock_guard lock(mutex_);
    connection_ids_.push_back(event.connection);
    if (auto* state = std::get_if<WrtcEvent::ConnectionStateChanged>(&event.what)) {
      states_.push_back(state->state);
      state_peer_ids_.push_back(state->peer_id);
    } else if (auto* local = std::get_if<WrtcEvent::LocalCandidate>(&event.what)) {
      if (local->candidate) {
        candidates_.push_back(*local->candidate);
        forward(*local->candidate);
      } else {
        gathering_done_ = true;
        if (forward_end_) forward(RTCIceCandidateInit{});
      }
    } else if (std::get_if<WrtcEvent::ChannelOpen>(&event.what)) {
      ++opens_;
    } else if (auto* message = std::get_if<WrtcEvent::ChannelMessage>(&event.what)) {
      // A message handled before its channel's opening would show here.
      messages_before_open_ += opens_ == 0 ? 1 : 0;
      messages_.push_back(std::move(message->data));
    }
    changed_.notify_all();
  }

  // Local candidates go to `target` from now on; with `strip_prefix` every
  // second one loses its leading "candidate:".
  void forward_to(WrtcCommandSender target, bool strip_prefix = false, bool forward_end = true) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
    strip_prefix_ = strip_prefix;
    forward_end_ = forward_end;
    for (const auto& held : unforwarded_) send_to_target(held);
    unforwarded_.clear();
  }
  // Breaks the link between the two connections, so that both can go.
  void stop_forwarding() {
    std::lock_guard lock(mutex_);
    target_.reset();
  }

  template <class Predicate>
  bool wait(Predicate done, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(*this); });
  }

  // Read under the lock only (inside `wait` or through `snapshot`).
  std::vector<WrtcPeerConnectionState> states_;
  std::vector<std::uint64_t> state_peer_ids_;
  std::vector<WrtcConnectionId> connection_ids_;
  std::vector<RTCIceCandidateInit> candidates_;
  bool gathering_done_ = false;
  int opens_ = 0;
  int messages_before_open_ = 0;
  std::vector<Bytes> messages_;

  template <class F>
  auto snapshot(F read) {
    std::lock_guard lock(mutex_);
    return read(*this);
  }

 private:
  void forward(RTCIceCandidateInit candidate) {
    if (!target_) {
      unforwarded_.push_back(std::move(candidate));
      return;
    }
    send_to_target(std::move(candidate));
  }
  void send_to_target(RTCIceCandidateInit candidate) {
    if (strip_prefix_ && (forwarded_++ % 2 == 0) && candidate.candidate.starts_with("candidate:")) {
      candidate.candidate.erase(0, 10);
    }
    target_->push(WrtcCommand{WrtcCommand::AddIceCandidate{std::move(candidate)}});
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<WrtcCommandSender> target_;
  std::vector<RTCIceCandidateInit> unforwarded_;
  bool strip_prefix_ = false;
  bool forward_end_ = true;
  int forwarded_ = 0;
};

inline asio::awaitable<void> record_event(std::shared_ptr<Peer> peer, WrtcEvent event) {
  peer->record(std::move(event));
  co_return;
}

inline WrtcEventHandler recorder(std::shared_ptr<Peer> peer) {
  return [peer](WrtcEvent event) { return record_event(peer, std::move(event)); };
}

inline bool has_state(const Peer& peer, WrtcPeerConnectionState state) {
  return std::find(peer.states_.begin(), peer.states_.end(), state) != peer.states_.end();
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The offering connection (`a_`, serving peer 2) and the answering one (`b_`,
// serving peer 1), each with its recorder, on `runtime`. `release` must run
// before the runtime goes.
class LoopbackPair {
 public:
  explicit LoopbackPair(Runtime& runtime) : runtime_(runtime) {}

  // Drops every handle and waits until both connections are gone, so that
  // none outlives the runtime.
  void release() {
    peer_a_->stop_forwarding();
    peer_b_->stop_forwarding();
    std::weak_ptr<detail::WrtcPeerConnectionSlot> gone_a, gone_b;
    if (a_) gone_a = a_->peer_connection;
    if (b_) gone_b = b_->peer_connection;
    a_.reset();
    b_.reset();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((!gone_a.expired() || !gone_b.expired()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(gone_a.expired() && gone_b.expired());
  }

  PlatformWrtcConnection create(std::uint64_t peer_id, std::shared_ptr<Peer> peer) {
    auto created = runtime_.block_on(create_peer_connection(loopback_config(), peer_id, recorder(peer)));
    EXPECT_TRUE(created.has_value());
    return std::move(*created);
  }

  void create_both() {
    a_ = create(2, peer_a_);
    b_ = create(1, peer_b_);
  }

  std::string offer() {
    auto text = runtime_.block_on(create_offer(*a_));
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  // The answering side's half of the handshake; returns the answer's text.
  std::string answer(const std::string& offer_text) {
    EXPECT_FALSE(runtime_.block_on(set_remote_description_blocking(*b_, offer_text)));
    std::optional<std::string> text = runtime_.block_on(create_answer(*b_));
    EXPECT_TRUE(text.has_value());
    EXPECT_TRUE(runtime_.block_on(apply_local_description(*b_, *text)));
    return text.value_or("");
  }

  bool both_open() {
    return peer_a_->wait([](const Peer& p) { return p.opens_ >= 1; }) &&
           peer_b_->wait([](const Peer& p) { return p.opens_ >= 1; });
  }

  // A full handshake with candidates passed both ways. The answering side's
  // candidates go only once the offering side has the answer: a candidate
  // being added holds the connection, and the answer would then be refused.
  void connect() {
    create_both();
    peer_a_->forward_to(b_->commands);
    std::string answer_text = answer(offer());
    ASSERT_FALSE(runtime_.block_on(set_remote_description_blocking(*a_, answer_text)));
    peer_b_->forward_to(a_->commands);
    ASSERT_TRUE(both_open());
  }

  Runtime& runtime_;
  std::shared_ptr<Peer> peer_a_ = std::make_shared<Peer>();
  std::shared_ptr<Peer> peer_b_ = std::make_shared<Peer>();
  std::optional<PlatformWrtcConnection> a_;
  std::optional<PlatformWrtcConnection> b_;
};

}  // namespace quorvel
