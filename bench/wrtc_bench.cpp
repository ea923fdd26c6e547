// The raw data channel's throughput between two connections of this process
// over loopback: 1200-byte messages queued with `send_channel_bytes` on one
// side, counted as they arrive on the other.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/runtime.hpp"
#include "platform/linux/wrtc.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMessageSize = 1200;
constexpr std::size_t kMessagesPerBatch = 10'000;

// What one side reports: its channel's opening, the bytes that arrived, and
// its local candidates, which it hands to the other side. The answering
// side's go only once the offering side has the answer, so that no candidate
// holds the connection while the answer is applied; candidates gathered
// before that are not needed on loopback.
struct Side {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::size_t received_messages = 0;
  std::size_t received_bytes = 0;
  std::optional<WrtcCommandSender> forward;

  template <class Predicate>
  bool wait(Predicate done, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return done(); });
  }
};

asio::awaitable<void> on_event(std::shared_ptr<Side> side, WrtcEvent event) {
  std::lock_guard lock(side->mutex);
  if (auto* local = std::get_if<WrtcEvent::LocalCandidate>(&event.what)) {
    if (local->candidate && side->forward) {
      side->forward->push(WrtcCommand{WrtcCommand::AddIceCandidate{*local->candidate}});
    }
  } else if (std::get_if<WrtcEvent::ChannelOpen>(&event.what)) {
    side->open = true;
  } else if (auto* message = std::get_if<WrtcEvent::ChannelMessage>(&event.what)) {
    ++side->received_messages;
    side->received_bytes += message->data.size();
  }
  side->changed.notify_all();
  co_return;
}

WrtcEventHandler handler(std::shared_ptr<Side> side) {
  return [side](WrtcEvent event) { return on_event(side, std::move(event)); };
}

void channel_throughput(benchmark::State& state) {
  Runtime runtime(4);
  auto sender_side = std::make_shared<Side>();
  auto receiver_side = std::make_shared<Side>();
  const WrtcConfig config{{}, WrtcInterfaces::LoopbackOnly};
  auto created_a = runtime.block_on(create_peer_connection(config, 2, handler(sender_side)));
  auto created_b = runtime.block_on(create_peer_connection(config, 1, handler(receiver_side)));
  if (!created_a || !created_b) fatal("connections refused");
  std::optional<PlatformWrtcConnection> a = std::move(*created_a);
  std::optional<PlatformWrtcConnection> b = std::move(*created_b);
  {
    std::lock_guard lock(sender_side->mutex);
    sender_side->forward = b->commands;
  }
  auto offer = runtime.block_on(create_offer(*a));
  if (!offer || runtime.block_on(set_remote_description_blocking(*b, *offer))) fatal("offer refused");
  auto answer = runtime.block_on(create_answer(*b));
  if (!answer || !runtime.block_on(apply_local_description(*b, *answer))) fatal("answer refused");
  if (runtime.block_on(set_remote_description_blocking(*a, *answer))) fatal("answer not applied");
  {
    std::lock_guard lock(receiver_side->mutex);
    receiver_side->forward = a->commands;
  }
  if (!sender_side->wait([&] { return sender_side->open; }) || !receiver_side->wait([&] { return receiver_side->open; })) {
    fatal("channel did not open");
  }

  const std::size_t message_size = static_cast<std::size_t>(state.range(0));
  const Bytes message(message_size, 0xa5);
  std::size_t expected = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kMessagesPerBatch; ++i) {
      if (!send_channel_bytes(a->commands, message)) fatal("channel gone");
    }
    expected += kMessagesPerBatch;
    if (!receiver_side->wait([&] { return receiver_side->received_messages >= expected; })) {
      fatal("messages lost");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(expected * message_size));
  state.SetItemsProcessed(static_cast<std::int64_t>(expected));

  for (auto& side : {sender_side, receiver_side}) {
    std::lock_guard lock(side->mutex);
    side->forward.reset();
  }
  std::weak_ptr<detail::WrtcPeerConnectionSlot> gone_a = a->peer_connection;
  std::weak_ptr<detail::WrtcPeerConnectionSlot> gone_b = b->peer_connection;
  a.reset();
  b.reset();
  while (!gone_a.expired() || !gone_b.expired()) std::this_thread::sleep_for(5ms);
}
// 1200 bytes is the size of the parts that long peer messages are split
// into; 16 KiB shows what a message costs apart from its bytes.
BENCHMARK(channel_throughput)->Arg(kMessageSize)->Arg(16 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
