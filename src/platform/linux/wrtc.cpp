#include "platform/linux/wrtc.hpp"

#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <span>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <api/data_channel_interface.h>
#include <api/jsep.h>
#include <api/make_ref_counted.h>
#include <api/peer_connection_interface.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <rtc_base/logging.h>
#include <rtc_base/network.h>
#include <rtc_base/thread.h>

#include "platform/linux/line_limit.hpp"
#include "platform/linux/wrtc_sctp.hpp"
#include "platform/linux/wrtc_send_order.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {

namespace {

void print_stack_error(std::string_view text) { fmt::print(stderr, "[wrtc] {}\n", text); }
void print_json_error(std::string_view text) { fmt::print(stderr, "[wrtc][json] {}\n", text); }
// A candidate the stack cannot use says nothing about the others or about
// the channel: it alone is dropped. A peer can send them by the thousand.
void print_refused_candidate(std::string_view text) {
  static LineLimit lines;
  if (std::optional<std::string> note = lines.admit()) {
    fmt::print(stderr, "[wrtc] dropped a remote ICE candidate: {}{}\n", text, *note);
  }
}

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

// ---- The API object ----------------------------------------------------------

// Offers the loopback interface alone, so that a test build never touches
// another interface of the machine, whatever the operating system lists.
class LoopbackNetworkManager final : public rtc::NetworkManagerBase {
 public:
  void StartUpdating() override {
    if (updating_++ == 0 && !listed_) {
      std::vector<std::unique_ptr<rtc::Network>> list;
      auto lo = std::make_unique<rtc::Network>("lo", "lo", rtc::IPAddress(INADDR_LOOPBACK), 8,
                                               rtc::ADAPTER_TYPE_LOOPBACK);
      lo->AddIP(rtc::IPAddress(INADDR_LOOPBACK));
      list.push_back(std::move(lo));
      bool changed = false;
      MergeNetworkList(std::move(list), &changed);
      listed_ = true;
    }
    // Callers expect the first list to be announced after this call returns.
    rtc::Thread::Current()->PostTask([this] { SignalNetworksChanged(); });
  }
  void StopUpdating() override {
    if (updating_ > 0) --updating_;
  }

 private:
  int updating_ = 0;
  bool listed_ = false;
};

struct WrtcApi {
  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<rtc::Thread> worker;
  std::unique_ptr<rtc::Thread> signaling;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
};

// Data channels only: no media engine, no codecs, no audio device. The
// stack's log would otherwise go to standard error.
WrtcApi* build_wrtc_api(WrtcInterfaces interfaces) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  rtc::LogMessage::SetLogToStderr(false);
  auto api = std::make_unique<WrtcApi>();
  api->network = rtc::Thread::CreateWithSocketServer();
  api->worker = rtc::Thread::Create();
  api->signaling = rtc::Thread::Create();
  api->network->SetName("wrtc-network", nullptr);
  api->worker->SetName("wrtc-worker", nullptr);
  api->signaling->SetName("wrtc-signaling", nullptr);
  if (!api->network->Start() || !api->worker->Start() || !api->signaling->Start()) {
    fatal("failed to register interceptors");
  }
  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = api->network.get();
  deps.worker_thread = api->worker.get();
  deps.signaling_thread = api->signaling.get();
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  deps.sctp_factory = bounded_sctp_transports(api->network.get());
  if (interfaces == WrtcInterfaces::LoopbackOnly) {
    deps.network_manager = std::make_unique<LoopbackNetworkManager>();
  }
  api->factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!api->factory) fatal("failed to register interceptors");
  if (interfaces == WrtcInterfaces::LoopbackOnly) {
    webrtc::PeerConnectionFactoryInterface::Options options;
    // The stack ignores loopback networks by default.
    options.network_ignore_mask = 0;
    api->factory->SetOptions(options);
  }
  return api.release();
}

// One API object per interface choice, each built once and kept until exit.
WrtcApi& wrtc_api(WrtcInterfaces interfaces) {
  if (interfaces == WrtcInterfaces::LoopbackOnly) {
    static WrtcApi* const loopback = build_wrtc_api(WrtcInterfaces::LoopbackOnly);
    return *loopback;
  }
  static WrtcApi* const all = build_wrtc_api(WrtcInterfaces::All);
  return *all;
}

// ---- Waiting for the stack -------------------------------------------------

// Starts an operation of the stack and suspends the task until the stack
// reports its outcome, on whichever of its threads, through `complete`.
template <class T, class Start>
asio::awaitable<T> await_stack(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        auto shared = std::make_shared<std::optional<Handler>>(std::move(handler));
        start([shared](T value) mutable {
          auto executor = asio::get_associated_executor(**shared);
          asio::post(executor, [shared, value = std::move(value)]() mutable {
            Handler h = std::move(**shared);
            shared->reset();
            std::move(h)(std::move(value));
          });
        });
      },
      asio::use_awaitable);
}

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

// The outcome of a step of the stack: nothing on success, else the stack's
// error.
using StepOutcome = std::expected<void, std::string>;

StepOutcome outcome_of(const webrtc::RTCError& error) {
  if (error.ok()) return {};
  return std::unexpected(std::string(error.message()));
}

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

// ---- Events ------------------------------------------------------------------

// A connection's events, run on the runtime one after another in the order
// the stack's threads handed them in. Handing one in only takes a short lock,
// so the stack's threads never wait for the program.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  EventQueue(asio::any_io_executor executor, WrtcEventHandler handler)
      : executor_(std::move(executor)), handler_(std::move(handler)) {}

  void push(WrtcEvent event) {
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

  // Drops what is still queued and everything handed in later.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    pending_.clear();
  }

 private:
  static asio::awaitable<void> drain(std::shared_ptr<EventQueue> self) {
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

  asio::any_io_executor executor_;
  WrtcEventHandler handler_;
  std::mutex mutex_;
  std::deque<WrtcEvent> pending_;
  bool draining_ = false;
  bool stopped_ = false;
};

std::atomic<WrtcConnectionId> next_connection_id{1};

}  // namespace

// ---- The command queue -------------------------------------------------------

namespace detail {

struct WrtcCommandQueue {
  explicit WrtcCommandQueue(asio::any_io_executor executor) : wake(std::move(executor), 1) {}

  std::mutex mutex;
  // The commands other than SendBytes, in order, each with its place among
  // every command pushed; the SendBytes commands are in `sends`.
  std::deque<std::pair<std::uint64_t, WrtcCommand>> controls;
  WrtcSendOrder sends;
  std::uint64_t pushed = 0;
  std::size_t senders = 0;
  bool receiver_gone = false;
  // A token put in after every change that the receiver may be waiting for.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  // Bytes of the messages in `sends`, and the senders waiting for them to
  // fall; both under `mutex`.
  std::size_t queued_bytes = 0;
  WaitList room;

  void notify() { wake.try_send(boost::system::error_code{}); }

  // With `mutex` held: the next message in the sending order, if any.
  std::optional<WrtcQueuedSend> take_send() {
    std::optional<WrtcQueuedSend> send = sends.take();
    if (send) {
      queued_bytes -= send->bytes.size();
      room.wake_all();
    }
    return send;
  }

  // With `mutex` held: the oldest control command, once every message
  // pushed before it has been taken. Messages pushed after it may go first:
  // neither a candidate nor the closing needs them to wait.
  std::optional<WrtcCommand> take_due_control() {
    if (controls.empty()) return std::nullopt;
    std::optional<std::uint64_t> oldest = sends.oldest_sequence();
    if (oldest && *oldest < controls.front().first) return std::nullopt;
    WrtcCommand command = std::move(controls.front().second);
    controls.pop_front();
    return command;
  }
};

}  // namespace detail

namespace {

// The receiving end: owned by the one command task of the connection.
class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<detail::WrtcCommandQueue> queue) : queue_(std::move(queue)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  ~CommandReceiver() { close(); }

  // The next command, or none once no sender is left and the queue is empty.
  // A SendBytes command is the next message in the sending order.
  asio::awaitable<std::optional<WrtcCommand>> next() {
    for (;;) {
      {
        std::lock_guard lock(queue_->mutex);
        if (std::optional<WrtcCommand> control = queue_->take_due_control()) co_return control;
        if (std::optional<WrtcQueuedSend> send = queue_->take_send()) {
          co_return WrtcCommand{WrtcCommand::SendBytes{std::move(send->bytes), send->lane}};
        }
        if (queue_->senders == 0 || queue_->receiver_gone) co_return std::nullopt;
      }
      boost::system::error_code ignored;
      co_await queue_->wake.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  // Moves the next messages of the sending order into `batch`, without
  // waiting, while each fits in what is left of `budget` bytes. A control
  // command that is due stops it.
  void take_sends_within(std::vector<Bytes>& batch, std::size_t budget) {
    std::lock_guard lock(queue_->mutex);
    for (;;) {
      const std::size_t size = queue_->sends.next_size();
      if (size == 0 || size > budget) return;
      if (!queue_->controls.empty()) {
        std::optional<std::uint64_t> oldest = queue_->sends.oldest_sequence();
        if (oldest && queue_->controls.front().first < *oldest) return;
      }
      std::optional<WrtcQueuedSend> send = queue_->take_send();
      budget -= size;
      batch.push_back(std::move(send->bytes));
    }
  }

  // From now on every push fails.
  void close() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    queue_->controls.clear();
    queue_->sends.clear();
    queue_->queued_bytes = 0;
    queue_->room.wake_all();
  }

 private:
  std::shared_ptr<detail::WrtcCommandQueue> queue_;
};

}  // namespace

WrtcCommandSender::WrtcCommandSender(std::shared_ptr<detail::WrtcCommandQueue> queue) : queue_(std::move(queue)) {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

WrtcCommandSender::WrtcCommandSender(const WrtcCommandSender& other) : WrtcCommandSender(other.queue_) {}

WrtcCommandSender::WrtcCommandSender(WrtcCommandSender&& other) noexcept : queue_(std::move(other.queue_)) {}

WrtcCommandSender& WrtcCommandSender::operator=(const WrtcCommandSender& other) {
  if (this != &other) *this = WrtcCommandSender(other);
  return *this;
}

WrtcCommandSender& WrtcCommandSender::operator=(WrtcCommandSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

WrtcCommandSender::~WrtcCommandSender() { release(); }

void WrtcCommandSender::release() {
  if (!queue_) return;
  bool last = false;
  {
    std::lock_guard lock(queue_->mutex);
    last = --queue_->senders == 0;
  }
  if (last) queue_->notify();
  queue_.reset();
}

bool WrtcCommandSender::push(WrtcCommand command) const {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone) return false;
    const std::uint64_t sequence = queue_->pushed++;
    if (auto* send = std::get_if<WrtcCommand::SendBytes>(&command.kind)) {
      queue_->queued_bytes += send->bytes.size();
      queue_->sends.push(WrtcQueuedSend{std::move(send->bytes), send->lane, sequence});
    } else {
      queue_->controls.emplace_back(sequence, std::move(command));
    }
  }
  queue_->notify();
  return true;
}

std::size_t WrtcQueueRoom::queued_bytes() const {
  if (!queue_) return 0;
  std::lock_guard lock(queue_->mutex);
  return queue_->queued_bytes;
}

asio::awaitable<void> WrtcQueueRoom::wait_until_at_most(std::size_t limit) const {
  std::shared_ptr<detail::WrtcCommandQueue> queue = queue_;
  if (!queue) co_return;
  co_await queue->room.wait_until(queue->mutex,
                                  [&queue, limit] { return queue->receiver_gone || queue->queued_bytes <= limit; });
}

// ---- Connection state ----------------------------------------------------------

namespace detail {

struct WrtcReceiverSlot {
  std::mutex mutex;
  std::optional<CommandReceiver> receiver;
};

// Reports a data channel's opening (once) and its messages, and wakes the
// command task when the channel's send buffer drains or its state changes.
class ChannelObserver final : public webrtc::DataChannelObserver {
 public:
  ChannelObserver(rtc::scoped_refptr<webrtc::DataChannelInterface> channel, WrtcConnectionId id,
                  std::shared_ptr<PeerBinding> binding, std::shared_ptr<EventQueue> events,
                  asio::any_io_executor executor)
      : channel_(std::move(channel)),
        id_(id),
        binding_(std::move(binding)),
        events_(std::move(events)),
        progress_(std::move(executor), 1) {}

  void OnStateChange() override {
    if (channel_->state() == webrtc::DataChannelInterface::kOpen) report_open();
    progress_.try_send(boost::system::error_code{});
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    Bytes data(buffer.data.cdata(), buffer.data.cdata() + buffer.data.size());
    events_->push(WrtcEvent{id_, binding_, WrtcEvent::ChannelMessage{std::move(data)}});
  }
  void OnBufferedAmountChange(uint64_t) override { progress_.try_send(boost::system::error_code{}); }

  void report_open() {
    if (opened_.exchange(true)) return;
    events_->push(WrtcEvent{id_, binding_, WrtcEvent::ChannelOpen{}});
  }

  const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel() const { return channel_; }

  // Suspends until the buffer has drained somewhat or the state changed.
  asio::awaitable<void> wait_for_progress() {
    boost::system::error_code ignored;
    co_await progress_.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
  }

 private:
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  WrtcConnectionId id_;
  std::shared_ptr<PeerBinding> binding_;
  std::shared_ptr<EventQueue> events_;
  std::atomic<bool> opened_{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> progress_;
};

struct WrtcPeerConnectionSlot {
  WrtcPeerConnectionSlot(WrtcApi& api, WrtcConnectionId id, std::shared_ptr<EventQueue> events)
      : api(api), id(id), events(std::move(events)) {}
  ~WrtcPeerConnectionSlot();

  WrtcApi& api;
  const WrtcConnectionId id;
  std::shared_ptr<EventQueue> events;
  // Serialises every use of `connection` after its creation.
  AsyncMutex lock;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
  std::unique_ptr<webrtc::PeerConnectionObserver> observer;
  // Remote candidates that came before the remote description. They have a
  // lock of their own so that holding one never takes `lock`, which would
  // make a remote description that arrives meanwhile fail.
  std::mutex held_mutex;
  std::vector<RTCIceCandidateInit> held_candidates;
  bool remote_applied = false;

  std::mutex channels_mutex;
  std::vector<std::unique_ptr<ChannelObserver>> channels;
};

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

}  // namespace detail

namespace {

using detail::ChannelObserver;
using detail::WrtcPeerConnectionSlot;
using detail::WrtcReceiverSlot;

// The one place that writes to the data channel and closes the connection.
asio::awaitable<void> run_connection_task(std::shared_ptr<WrtcReceiverSlot> receiver_slot,
                                          std::shared_ptr<WrtcPeerConnectionSlot> slot,
                                          ChannelObserver* channel_observer);

// Sending waits while the data channel holds this much that its SCTP
// transport has not taken, so that nothing is dropped because the stack's
// buffer is full, and so that a message queued now never waits behind more
// than this in the stack: what the stack has taken no longer goes in the
// sending order. The transport's own send buffer is bounded as small
// (kSctpSendBufferBytes), and both keep a loopback channel at full
// speed.
constexpr std::uint64_t kSendBufferHighWater = 64 * 1024;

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

// ---- Candidates ------------------------------------------------------------------

// Hands a remote candidate to the stack. An empty text ends the peer's
// candidates, which this stack needs no word of.
asio::awaitable<StepOutcome> add_remote_candidate(webrtc::PeerConnectionInterface& connection,
                                                  const RTCIceCandidateInit& record) {
  if (record.candidate.empty()) co_return StepOutcome{};
  const std::string text = candidate_line(record.candidate);
  webrtc::SdpParseError parse_error;
  std::unique_ptr<webrtc::IceCandidateInterface> candidate(webrtc::CreateIceCandidate(
      record.sdp_mid.value_or(std::string()), record.sdp_mline_index.value_or(0), text, &parse_error));
  if (!candidate) {
    co_return std::unexpected(parse_error.description.empty() ? std::string("failed to parse the ICE candidate")
                                                               : parse_error.description);
  }
  co_return co_await await_stack<StepOutcome>([&connection, &candidate](auto complete) {
    connection.AddIceCandidate(std::move(candidate), [complete = std::move(complete)](webrtc::RTCError error) mutable {
      complete(outcome_of(error));
    });
  });
}

bool ended_state(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  return state == S::kFailed || state == S::kClosed;
}


// ---- The command task ------------------------------------------------------------

// What the loop does after one command.
enum class Next : std::uint8_t { GoOn = 0, End = 1 };

// Sends `first`, then the next messages of the sending order while they
// fit, on the signalling thread, where each call on the channel is direct
// rather than a hop between threads; waits whenever the stack's buffer is
// full. The rest stays queued, where a whole message can still go ahead of
// the parts of others. Bytes the channel refuses (it is not open) are
// dropped, with whatever is queued at that moment.
asio::awaitable<Next> send_bytes(WrtcPeerConnectionSlot& slot, ChannelObserver& observer, CommandReceiver& receiver,
                                 Bytes first) {
  const auto& channel = observer.channel();
  std::optional<Bytes> held(std::move(first));
  std::vector<Bytes> batch;
  while (held) {
    slot.api.signaling->BlockingCall([&channel, &receiver, &held, &batch] {
      for (;;) {
        if (channel->state() != webrtc::DataChannelInterface::kOpen) {
          held.reset();
          receiver.take_sends_within(batch, std::numeric_limits<std::size_t>::max());
          batch.clear();
          return;
        }
        const std::uint64_t buffered = channel->buffered_amount();
        std::size_t room = buffered < kSendBufferHighWater ? kSendBufferHighWater - buffered : 0;
        if (held) {
          if (held->size() > room) return;
          room -= held->size();
          batch.push_back(std::move(*held));
          held.reset();
        }
        receiver.take_sends_within(batch, room);
        if (batch.empty()) return;
        for (const Bytes& bytes : batch) {
          (void)channel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), true));
        }
        batch.clear();
      }
    });
    if (held) co_await observer.wait_for_progress();
  }
  co_return Next::GoOn;
}

asio::awaitable<Next> add_candidate(WrtcPeerConnectionSlot& slot, const RTCIceCandidateInit& record) {
  if (ended_state(slot.connection->peer_connection_state())) co_return Next::End;
  // Over the relay a peer's candidates can overtake its description: they
  // wait for it instead of failing.
  {
    std::lock_guard held(slot.held_mutex);
    if (!slot.remote_applied) {
      slot.held_candidates.push_back(record);
      co_return Next::GoOn;
    }
  }
  AsyncMutex::Guard guard = co_await slot.lock.lock();
  if (ended_state(slot.connection->peer_connection_state())) co_return Next::End;
  StepOutcome outcome = co_await add_remote_candidate(*slot.connection, record);
  if (!outcome) print_refused_candidate(outcome.error());
  co_return Next::GoOn;
}

asio::awaitable<Next> close_connection_now(WrtcPeerConnectionSlot& slot, ChannelObserver& observer) {
  const auto& channel = observer.channel();
  if (channel->state() == webrtc::DataChannelInterface::kOpen) channel->Close();
  AsyncMutex::Guard guard = co_await slot.lock.lock();
  if (slot.connection->peer_connection_state() == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected) {
    slot.connection->Close();
  }
  co_return Next::GoOn;
}

asio::awaitable<void> run_connection_task(std::shared_ptr<WrtcReceiverSlot> receiver_slot,
                                          std::shared_ptr<WrtcPeerConnectionSlot> slot,
                                          ChannelObserver* channel_observer) {
  std::optional<CommandReceiver> receiver;
  {
    std::lock_guard lock(receiver_slot->mutex);
    receiver.swap(receiver_slot->receiver);
  }
  receiver_slot.reset();
  if (!receiver) {
    // The remote peer opens as many channels as it likes.
    static LineLimit lines;
    if (std::optional<std::string> note = lines.admit()) {
      fmt::print(stderr, "[linux/wrtc] on_data_channel called twice{}\n", *note);
    }
    co_return;
  }
  for (;;) {
    std::optional<WrtcCommand> command = co_await receiver->next();
    if (!command) co_return;
    Next next = Next::GoOn;
    if (auto* send = std::get_if<WrtcCommand::SendBytes>(&command->kind)) {
      next = co_await send_bytes(*slot, *channel_observer, *receiver, std::move(send->bytes));
    } else if (auto* add = std::get_if<WrtcCommand::AddIceCandidate>(&command->kind)) {
      next = co_await add_candidate(*slot, add->candidate);
    } else {
      next = co_await close_connection_now(*slot, *channel_observer);
    }
    if (next == Next::End) co_return;
  }
}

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

// ---- Session descriptions ----------------------------------------------------

namespace {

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
