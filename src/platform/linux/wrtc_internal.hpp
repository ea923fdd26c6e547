#pragma once
// What the sources of the layer over the WebRTC stack (wrtc_*.cpp) share:
// the stack's threads, waiting for its callbacks, a connection's events,
// its command queue and its state. It names the stack's types, so only those
// sources include it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <api/data_channel_interface.h>
#include <api/peer_connection_interface.h>
#include <rtc_base/thread.h>

#include "platform/linux/wrtc.hpp"
#include "platform/linux/wrtc_send_order.hpp"

namespace quorvel::detail {

// ---- The API object ----------------------------------------------------------

struct WrtcApi {
  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<rtc::Thread> worker;
  std::unique_ptr<rtc::Thread> signaling;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
};

// One API object per interface choice, each built once and kept until exit.
WrtcApi& wrtc_api(WrtcInterfaces interfaces);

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

// The outcome of a step of the stack: nothing on success, else the stack's
// error.
using StepOutcome = std::expected<void, std::string>;

inline StepOutcome outcome_of(const webrtc::RTCError& error) {
  if (error.ok()) return {};
  return std::unexpected(std::string(error.message()));
}

// ---- Events ------------------------------------------------------------------

// A connection's events, run on the runtime one after another in the order
// the stack's threads handed them in. Handing one in only takes a short lock,
// so the stack's threads never wait for the program.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  EventQueue(asio::any_io_executor executor, WrtcEventHandler handler)
      : executor_(std::move(executor)), handler_(std::move(handler)) {}

  void push(WrtcEvent event);

  // Drops what is still queued and everything handed in later.
  void stop();

 private:
  static asio::awaitable<void> drain(std::shared_ptr<EventQueue> self);

  asio::any_io_executor executor_;
  WrtcEventHandler handler_;
  std::mutex mutex_;
  std::deque<WrtcEvent> pending_;
  bool draining_ = false;
  bool stopped_ = false;
};

// ---- The command queue -------------------------------------------------------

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
  // Called under `mutex` when a message of lane 0 is pushed, while the
  // receiver has one: the command task, waiting for the stack's buffer to
  // drain, hears of a message that need not wait for it.
  std::move_only_function<void()> express_pushed;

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

// The receiving end: owned by the one command task of the connection.
class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<WrtcCommandQueue> queue) : queue_(std::move(queue)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  ~CommandReceiver() { close(); }

  // The next command, or none once no sender is left and the queue is empty.
  // A SendBytes command is the next message in the sending order.
  asio::awaitable<std::optional<WrtcCommand>> next();

  // Moves the next messages of the sending order into `batch`, without
  // waiting, while each fits in what is left of `budget` bytes. A control
  // command that is due stops it.
  void take_sends_within(std::vector<Bytes>& batch, std::size_t budget);
  // The same, for as long as the next message is one of lane 0.
  void take_express_within(std::vector<Bytes>& batch, std::size_t budget);

  // `poke` is called whenever a message of lane 0 is pushed, from the
  // pushing thread, until the receiver closes.
  void on_express_pushed(std::move_only_function<void()> poke);

  // From now on every push fails.
  void close();

 private:
  void take_within(std::vector<Bytes>& batch, std::size_t budget, bool express_only);

  std::shared_ptr<WrtcCommandQueue> queue_;
};

// ---- Connection state ----------------------------------------------------------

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

  // Ends a `wait_for_progress` now, or the next one.
  void poke() { progress_.try_send(boost::system::error_code{}); }

  // Suspends until the buffer has drained somewhat, the state changed or
  // `poke` was called.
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

// Registers the channel's open and message callbacks, then starts the command
// task. Safe on the stack's signalling thread.
void attach_data_channel(const std::shared_ptr<PeerBinding>& binding,
                         const std::shared_ptr<WrtcPeerConnectionSlot>& slot,
                         const std::shared_ptr<WrtcReceiverSlot>& receiver_slot,
                         rtc::scoped_refptr<webrtc::DataChannelInterface> channel,
                         asio::any_io_executor executor);

// The one place that writes to the data channel and closes the connection.
asio::awaitable<void> run_connection_task(std::shared_ptr<WrtcReceiverSlot> receiver_slot,
                                          std::shared_ptr<WrtcPeerConnectionSlot> slot,
                                          ChannelObserver* channel_observer);

// ---- Candidates ------------------------------------------------------------------

// Hands a remote candidate to the stack. An empty text ends the peer's
// candidates, which this stack needs no word of.
asio::awaitable<StepOutcome> add_remote_candidate(webrtc::PeerConnectionInterface& connection,
                                                  const RTCIceCandidateInit& record);

bool ended_state(webrtc::PeerConnectionInterface::PeerConnectionState state);

// A candidate the stack cannot use says nothing about the others or about
// the channel: it alone is dropped. A peer can send them by the thousand.
void print_refused_candidate(std::string_view text);

}  // namespace quorvel::detail
