// A peer connection's state, its events and the stack's callbacks into it,
// and making a connection.

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <api/data_channel_interface.h>
#include <api/peer_connection_interface.h>
#include <rtc_base/thread.h>

#include "platform/linux/wrtc_internal.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {

namespace {

using detail::ChannelObserver;
using detail::EventQueue;
using detail::WrtcApi;
using detail::WrtcPeerConnectionSlot;
using detail::WrtcReceiverSlot;
using detail::attach_data_channel;
using detail::wrtc_api;

WrtcPeerConnectionState from_stack(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (state) {
    case S::kNew: return WrtcPeerConnectionState::New;
    case S::kConnecting: return WrtcPeerConnectionState::Connecting;
    case S::kConnected: return WrtcPeerConnectionState::Connected;
    case S::kDisconnected: return WrtcPeerConnectionState::Disconnected;
    case S::kFailed: return WrtcPeerConnectionState::Failed;
    case S::kClosed: return WrtcPeerConnectionState::Closed;
  }
  return WrtcPeerConnectionState::Closed;
}

WrtcSignalingState from_stack(webrtc::PeerConnectionInterface::SignalingState state) {
  using S = webrtc::PeerConnectionInterface::SignalingState;
  switch (state) {
    case S::kStable: return WrtcSignalingState::Stable;
    case S::kHaveLocalOffer: return WrtcSignalingState::HaveLocalOffer;
    case S::kHaveLocalPrAnswer: return WrtcSignalingState::HaveLocalPranswer;
    case S::kHaveRemoteOffer: return WrtcSignalingState::HaveRemoteOffer;
    case S::kHaveRemotePrAnswer: return WrtcSignalingState::HaveRemotePranswer;
    case S::kClosed: return WrtcSignalingState::Closed;
  }
  return WrtcSignalingState::Closed;
}

}  // namespace

// ---- Events ------------------------------------------------------------------

namespace detail {

void EventQueue::push(WrtcEvent event) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  pending_.push_back(std::move(event));
  if (draining_) return;
  draining_ = true;
  auto self = shared_from_this();
  asio::post(executor_, [self] {
    asio::co_spawn(self->executor_, drain(self), [](std::exception_ptr error) {
      if (error) report_fatal(fatal_error_from(error));
    });
  });
}

void EventQueue::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  pending_.clear();
}

asio::awaitable<void> EventQueue::drain(std::shared_ptr<EventQueue> self) {
  for (;;) {
    std::optional<WrtcEvent> next;
    {
      std::lock_guard lock(self->mutex_);
      if (self->pending_.empty()) {
        self->draining_ = false;
      } else {
        next.emplace(std::move(self->pending_.front()));
        self->pending_.pop_front();
      }
    }
    if (!next) co_return;
    try {
      co_await self->handler_(std::move(*next));
    } catch (...) {
      report_fatal(fatal_error_from(std::current_exception()));
    }
  }
}

// ---- Connection state ----------------------------------------------------------

WrtcPeerConnectionSlot::~WrtcPeerConnectionSlot() {
  events->stop();
  // The stack calls its observers until the connection is closed and the
  // channels' observers are unregistered; both must outlive that. Closing
  // waits for the signalling thread, so on that thread it is posted instead.
  auto cleanup = [connection = std::move(connection), observer = std::move(observer),
                  channels = std::move(channels)]() mutable {
    for (auto& channel : channels) channel->channel()->UnregisterObserver();
    if (connection) connection->Close();
    connection = nullptr;
    channels.clear();
    observer.reset();
  };
  if (api.signaling->IsCurrent()) {
    api.signaling->PostTask(std::move(cleanup));
  } else {
    cleanup();
  }
}

// Registers the channel's open and message callbacks, then starts the command
// task. Safe on the stack's signalling thread.
void attach_data_channel(const std::shared_ptr<PeerBinding>& binding,
                         const std::shared_ptr<WrtcPeerConnectionSlot>& slot,
                         const std::shared_ptr<WrtcReceiverSlot>& receiver_slot,
                         rtc::scoped_refptr<webrtc::DataChannelInterface> channel,
                         asio::any_io_executor executor) {
  auto owned = std::make_unique<ChannelObserver>(channel, slot->id, binding, slot->events, executor);
  ChannelObserver* observer = owned.get();
  {
    std::lock_guard lock(slot->channels_mutex);
    slot->channels.push_back(std::move(owned));
  }
  channel->RegisterObserver(observer);
  // An already open channel reports no change of state.
  if (channel->state() == webrtc::DataChannelInterface::kOpen) observer->report_open();
  asio::post(executor, [executor, receiver_slot, slot, observer] {
    asio::co_spawn(executor, run_connection_task(receiver_slot, slot, observer), [](std::exception_ptr error) {
      if (error) report_fatal(fatal_error_from(error));
    });
  });
}

}  // namespace detail

namespace {

class ConnectionObserver final : public webrtc::PeerConnectionObserver {
 public:
  ConnectionObserver(WrtcConnectionId id, std::uint64_t peer_id, std::shared_ptr<EventQueue> events,
                     asio::any_io_executor executor)
      : id_(id), peer_id_(peer_id), events_(std::move(events)), executor_(std::move(executor)) {}

  void bind(std::shared_ptr<PeerBinding> binding, std::weak_ptr<WrtcReceiverSlot> receiver,
            std::weak_ptr<WrtcPeerConnectionSlot> slot) {
    std::lock_guard lock(mutex_);
    binding_ = std::move(binding);
    receiver_ = std::move(receiver);
    slot_ = std::move(slot);
  }

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  // The end of gathering is reported as a candidate event without a candidate.
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    if (state != webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
    events_->push(WrtcEvent{id_, binding(), WrtcEvent::LocalCandidate{std::nullopt}});
  }
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState) override {}

  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    events_->push(
        WrtcEvent{id_, binding(), WrtcEvent::ConnectionStateChanged{peer_id_, from_stack(state)}});
  }

  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string line;
    if (!candidate->ToString(&line)) return;
    RTCIceCandidateInit record;
    record.candidate = candidate_line(line);
    record.sdp_mid = std::string();
    record.sdp_mline_index = 0;
    events_->push(WrtcEvent{id_, binding(), WrtcEvent::LocalCandidate{std::move(record)}});
  }

  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    std::shared_ptr<PeerBinding> bound;
    std::shared_ptr<WrtcReceiverSlot> receiver;
    std::shared_ptr<WrtcPeerConnectionSlot> slot;
    {
      std::lock_guard lock(mutex_);
      bound = binding_;
      receiver = receiver_.lock();
      slot = slot_.lock();
    }
    if (!bound || !receiver || !slot) return;
    attach_data_channel(bound, slot, receiver, std::move(channel), executor_);
  }

 private:
  std::shared_ptr<PeerBinding> binding() {
    std::lock_guard lock(mutex_);
    return binding_;
  }

  const WrtcConnectionId id_;
  const std::uint64_t peer_id_;
  std::shared_ptr<EventQueue> events_;
  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::shared_ptr<PeerBinding> binding_;
  std::weak_ptr<WrtcReceiverSlot> receiver_;
  std::weak_ptr<WrtcPeerConnectionSlot> slot_;
};

std::atomic<WrtcConnectionId> next_connection_id{1};

}  // namespace

// ---- Connections ---------------------------------------------------------------

WrtcConnectionId PlatformWrtcConnection::id() const { return peer_connection ? peer_connection->id : 0; }

namespace {

std::expected<PlatformWrtcConnection, WrtcError> build_connection(const WrtcConfig& config, std::uint64_t peer_id,
                                                                  WrtcEventHandler on_event,
                                                                  asio::any_io_executor executor) {
  WrtcApi& api = wrtc_api(config.interfaces);
  const WrtcConnectionId id = next_connection_id.fetch_add(1);
  auto events = std::make_shared<EventQueue>(executor, std::move(on_event));

  webrtc::PeerConnectionInterface::RTCConfiguration rtc_config;
  if (!config.ice_server_urls.empty()) {
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls = config.ice_server_urls;
    rtc_config.servers.push_back(std::move(server));
  }
  rtc_config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  // Data channels need UDP alone; TCP candidates cost a listening socket
  // each, held for as long as the connection lives.
  rtc_config.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;

  // The connection-state callback keeps the peer id itself; the others learn
  // it through the binding, which is set before the stack can call them.
  auto observer = std::make_unique<ConnectionObserver>(id, peer_id, events, executor);
  auto created =
      api.factory->CreatePeerConnectionOrError(rtc_config, webrtc::PeerConnectionDependencies(observer.get()));
  if (!created.ok()) return std::unexpected(WrtcError{created.error().message()});

  auto binding = std::make_shared<PeerBinding>(peer_id);
  auto queue = std::make_shared<detail::WrtcCommandQueue>(executor);
  WrtcCommandSender commands(queue);
  auto slot = std::make_shared<WrtcPeerConnectionSlot>(api, id, events);
  auto receiver_slot = std::make_shared<WrtcReceiverSlot>();
  receiver_slot->receiver.emplace(queue);
  observer->bind(binding, receiver_slot, slot);
  // Nobody else holds the new slot yet, so its lock is not needed here.
  slot->connection = created.MoveValue();
  slot->observer = std::move(observer);
  return PlatformWrtcConnection{std::move(binding), std::move(slot), std::move(commands), std::move(receiver_slot)};
}

}  // namespace

asio::awaitable<std::expected<PlatformWrtcConnection, WrtcError>> create_peer_connection(
    WrtcConfig config, std::uint64_t peer_id, WrtcEventHandler on_event) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return build_connection(config, peer_id, std::move(on_event), std::move(executor));
}

std::expected<std::size_t, std::string> send_channel_bytes(const WrtcCommandSender& commands,
                                                           std::span<const std::uint8_t> bytes,
                                                           std::uint64_t lane) {
  if (!commands.push(WrtcCommand{WrtcCommand::SendBytes{Bytes(bytes.begin(), bytes.end()), lane}})) {
    return std::unexpected(std::string(kWrtcChannelDisconnected));
  }
  return bytes.size();
}

WrtcPeerConnectionState peer_connection_state(const PlatformWrtcConnection& connection) {
  return from_stack(connection.peer_connection->connection->peer_connection_state());
}

WrtcSignalingState signaling_state(const PlatformWrtcConnection& connection) {
  return from_stack(connection.peer_connection->connection->signaling_state());
}

AsyncMutex& peer_connection_lock(const PlatformWrtcConnection& connection) { return connection.peer_connection->lock; }

}  // namespace quorvel
