// Offers, answers and the session descriptions that carry them, and the
// remote candidates held until the remote description is applied.

#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <api/data_channel_interface.h>
#include <api/jsep.h>
#include <api/make_ref_counted.h>
#include <api/peer_connection_interface.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <rtc_base/thread.h>

#include "platform/linux/wrtc_internal.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {

namespace {

using detail::StepOutcome;
using detail::WrtcPeerConnectionSlot;
using detail::add_remote_candidate;
using detail::attach_data_channel;
using detail::await_stack;
using detail::ended_state;
using detail::outcome_of;
using detail::print_refused_candidate;

void print_stack_error(std::string_view text) { fmt::print(stderr, "[wrtc] {}\n", text); }
void print_json_error(std::string_view text) { fmt::print(stderr, "[wrtc][json] {}\n", text); }

struct CreatedDescription {
  std::unique_ptr<webrtc::SessionDescriptionInterface> description;
  std::string error;
};

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit CreateObserver(std::function<void(CreatedDescription)> done) : done_(std::move(done)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    done_(CreatedDescription{std::unique_ptr<webrtc::SessionDescriptionInterface>(desc), {}});
  }
  void OnFailure(webrtc::RTCError error) override { done_(CreatedDescription{nullptr, error.message()}); }

 private:
  std::function<void(CreatedDescription)> done_;
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocalObserver(std::function<void(StepOutcome)> done) : done_(std::move(done)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { done_(outcome_of(error)); }

 private:
  std::function<void(StepOutcome)> done_;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemoteObserver(std::function<void(StepOutcome)> done) : done_(std::move(done)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { done_(outcome_of(error)); }

 private:
  std::function<void(StepOutcome)> done_;
};

std::expected<std::string, std::string> description_to_json(const webrtc::SessionDescriptionInterface& description) {
  std::string sdp;
  if (!description.ToString(&sdp)) return std::unexpected(std::string("the description cannot be written as SDP"));
  try {
    return write_session_description(SessionDescriptionText{webrtc::SdpTypeToString(description.GetType()), sdp});
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Why a text could not be turned into a description: it is not the JSON
// form, or its SDP is what the stack refuses.
struct DescriptionError {
  bool json = false;
  std::string message;
};

std::expected<std::unique_ptr<webrtc::SessionDescriptionInterface>, DescriptionError> description_from_json(
    std::string_view json) {
  auto text = parse_session_description(json);
  if (!text) return std::unexpected(DescriptionError{true, text.error()});
  absl::optional<webrtc::SdpType> type = webrtc::SdpTypeFromString(text->type);
  if (!type) return std::unexpected(DescriptionError{true, fmt::format("unknown variant `{}`", text->type)});
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::SessionDescriptionInterface> description =
      webrtc::CreateSessionDescription(*type, text->sdp, &error);
  if (!description) {
    return std::unexpected(DescriptionError{false, error.description.empty() ? "invalid SDP" : error.description});
  }
  return description;
}

asio::awaitable<CreatedDescription> create_description(webrtc::PeerConnectionInterface& connection, bool offer) {
  co_return co_await await_stack<CreatedDescription>([&connection, offer](auto complete) {
    auto observer = rtc::make_ref_counted<CreateObserver>(std::move(complete));
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
    if (offer) {
      connection.CreateOffer(observer.get(), options);
    } else {
      connection.CreateAnswer(observer.get(), options);
    }
  });
}

asio::awaitable<StepOutcome> set_local(webrtc::PeerConnectionInterface& connection,
                                       std::unique_ptr<webrtc::SessionDescriptionInterface> description) {
  co_return co_await await_stack<StepOutcome>([&connection, &description](auto complete) {
    connection.SetLocalDescription(std::move(description), rtc::make_ref_counted<SetLocalObserver>(std::move(complete)));
  });
}

asio::awaitable<StepOutcome> set_remote(webrtc::PeerConnectionInterface& connection,
                                        std::unique_ptr<webrtc::SessionDescriptionInterface> description) {
  co_return co_await await_stack<StepOutcome>([&connection, &description](auto complete) {
    connection.SetRemoteDescription(std::move(description), rtc::make_ref_counted<SetRemoteObserver>(std::move(complete)));
  });
}

}  // namespace

asio::awaitable<std::expected<std::string, WrtcError>> create_offer(PlatformWrtcConnection connection) {
  WrtcPeerConnectionSlot& slot = *connection.peer_connection;
  AsyncMutex::Guard guard = co_await slot.lock.lock();
  // Named, not temporaries beside a co_await in one expression: g++ 12
  // destroys such temporaries twice.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto created = slot.connection->CreateDataChannelOrError("data", nullptr);
  if (!created.ok()) fatal("failed to create a data channel");
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel = created.MoveValue();
  attach_data_channel(connection.peer_binding, connection.peer_connection, connection.command_receiver,
                      std::move(channel), executor);

  CreatedDescription offer = co_await create_description(*slot.connection, true);
  if (!offer.description) {
    print_stack_error(offer.error);
    co_return std::unexpected(WrtcError{std::move(offer.error)});
  }
  // Written before it is applied, so that it carries no candidate.
  auto json = description_to_json(*offer.description);
  StepOutcome applied = co_await set_local(*slot.connection, std::move(offer.description));
  if (!applied) {
    print_stack_error(applied.error());
    co_return std::unexpected(WrtcError{std::move(applied.error())});
  }
  if (!json) {
    print_json_error(json.error());
    co_return std::unexpected(WrtcError{std::move(json.error())});
  }
  co_return std::move(*json);
}

asio::awaitable<std::optional<std::string>> create_answer(PlatformWrtcConnection connection) {
  WrtcPeerConnectionSlot& slot = *connection.peer_connection;
  AsyncMutex::Guard guard = co_await slot.lock.lock();
  CreatedDescription answer = co_await create_description(*slot.connection, false);
  if (!answer.description) co_return std::nullopt;
  auto json = description_to_json(*answer.description);
  if (!json) co_return std::nullopt;
  co_return std::move(*json);
}

asio::awaitable<bool> apply_local_description(PlatformWrtcConnection connection, std::string json) {
  auto description = description_from_json(json);
  if (!description) {
    // SDP that the stack cannot read is its refusal, which is not looked at.
    if (!description.error().json) co_return true;
    print_json_error(description.error().message);
    co_return false;
  }
  WrtcPeerConnectionSlot& slot = *connection.peer_connection;
  AsyncMutex::Guard guard = co_await slot.lock.lock();
  (void)co_await set_local(*slot.connection, std::move(*description));
  co_return true;
}

asio::awaitable<std::optional<std::string>> local_description_json(PlatformWrtcConnection connection) {
  WrtcPeerConnectionSlot& slot = *connection.peer_connection;
  AsyncMutex::Guard guard = co_await slot.lock.lock();
  // Read on the signalling thread, where the stack adds candidates to it.
  std::optional<std::expected<std::string, std::string>> json =
      slot.api.signaling->BlockingCall([&slot]() -> std::optional<std::expected<std::string, std::string>> {
        const webrtc::SessionDescriptionInterface* description = slot.connection->local_description();
        if (description == nullptr) return std::nullopt;
        return description_to_json(*description);
      });
  if (!json || !*json) co_return std::nullopt;
  co_return std::move(**json);
}

namespace {

// Adds held candidates in order; one the stack refuses is dropped.
asio::awaitable<void> apply_held(WrtcPeerConnectionSlot& slot, const std::vector<RTCIceCandidateInit>& held) {
  for (const RTCIceCandidateInit& record : held) {
    if (ended_state(slot.connection->peer_connection_state())) break;
    StepOutcome added = co_await add_remote_candidate(*slot.connection, record);
    if (!added) print_refused_candidate(added.error());
  }
}

}  // namespace

asio::awaitable<RemoteDescriptionOutcome> set_remote_description(PlatformWrtcConnection connection,
                                                                 std::string json) {
  using Outcome = RemoteDescriptionOutcome;
  WrtcPeerConnectionSlot& slot = *connection.peer_connection;
  std::optional<AsyncMutex::Guard> guard = slot.lock.try_lock();
  if (!guard) co_return Outcome::Busy;
  using S = webrtc::PeerConnectionInterface::SignalingState;
  const S state = slot.connection->signaling_state();
  if (state != S::kStable && state != S::kHaveLocalOffer && state != S::kHaveRemoteOffer) co_return Outcome::Refused;
  auto description = description_from_json(json);
  if (!description) co_return Outcome::Refused;
  StepOutcome outcome = co_await set_remote(*slot.connection, std::move(*description));
  if (!outcome) co_return Outcome::Refused;

  // The candidates held so far go in order, then any that came meanwhile,
  // until none is left; from then on the command task adds them itself.
  for (;;) {
    std::vector<RTCIceCandidateInit> held;
    {
      std::lock_guard lock(slot.held_mutex);
      if (slot.held_candidates.empty()) {
        slot.remote_applied = true;
        break;
      }
      held = std::exchange(slot.held_candidates, {});
    }
    co_await apply_held(slot, held);
  }
  co_return Outcome::Applied;
}

asio::awaitable<bool> set_remote_description_blocking(PlatformWrtcConnection connection, std::string json) {
  RemoteDescriptionOutcome outcome = co_await set_remote_description(std::move(connection), std::move(json));
  co_return outcome != RemoteDescriptionOutcome::Applied;
}

}  // namespace quorvel
