// Two devices of one account in this process, joined by a relay that hands
// each the other's messages: how long a connection takes from the offer to
// both channels open over loopback, and how fast one long message travels
// with `send_to_peer` as parts until the receiving side has it whole. The
// raw channel's figure, to compare with, comes from wrtc_bench.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/app/app.hpp"
#include "app/manager/wrtc/dispatch.hpp"
#include "app/manager/wrtc/events.hpp"
#include "app/manager/wrtc/handshake.hpp"
#include "app/manager/wrtc/send.hpp"
#include "db/pdb.hpp"
#include "db/sql.hpp"
#include "platform/linux/runtime.hpp"
#include "platform/linux/wrtc.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMessageBytes = 20'000'000;

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

struct Device {
  explicit Device(std::uint64_t id) : id(id) {}
  std::uint64_t id = 0;
  std::unique_ptr<App> app;
  WrtcManager registry;
};

// A data folder and a catalogue of their own, the two devices, and the
// runtime that carries their connections.
class Pair {
 public:
  Pair() {
    char templ[] = "/tmp/quorvel-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) fatal("no temporary folder");
    root_ = templ;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    (void)set_type_id_registry({{1, 1},   {5, 2},   {2, 3},   {4, 4},   {203, 5}, {202, 6},
                                {200, 7}, {100, 8}, {101, 9}, {300, 10}, {3, 11},  {6, 12}});
    static std::atomic<int> counter{0};
    opened_ = open_private_catalogue("peer_bench_" + std::to_string(counter++));
    for (Device* device : {&a, &b}) {
      device->app = std::make_unique<App>(opened_.catalogue, "fingerprint", std::nullopt);
      device->registry.connection_config = WrtcConfig{{}, WrtcInterfaces::LoopbackOnly};
      device->registry.request_device_list = [] {};
      device->registry.relay = [this, device](std::uint64_t peer_id, Bytes payload) {
        Device* target = peer_id == a.id ? &a : peer_id == b.id ? &b : nullptr;
        if (target == nullptr) return true;
        asio::co_spawn(runtime.executor(),
                       relayed_message_task(*target->app, target->registry, device->id, std::move(payload)),
                       asio::detached);
        return false;
      };
    }
  }

  ~Pair() {
    disconnect();
    // Tasks the last events started end before the devices go.
    std::this_thread::sleep_for(200ms);
    if (opened_.catalogue.connection) sqlite3_close_v2(opened_.catalogue.connection);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  bool connected(Device& device, std::uint64_t peer) {
    auto record = device.registry.find_connection(peer);
    if (!record) return false;
    return record->state() == WrtcConnectionState::Connected;
  }
  bool both_connected() { return connected(a, b.id) && connected(b, a.id); }

  void connect() {
    auto started = runtime.block_on(initiate_connection(*a.app, a.registry, b.id));
    if (!started) fatal("offer refused");
    if (!eventually([&] { return both_connected(); })) fatal("channel did not open");
  }

  // Closes both sides and waits until both connections are gone.
  void disconnect() {
    std::vector<std::weak_ptr<detail::WrtcPeerConnectionSlot>> slots;
    for (Device* device : {&a, &b}) {
      for (std::uint64_t peer : {a.id, b.id}) {
        if (auto record = device->registry.find_connection(peer)) slots.push_back(record->platform.peer_connection);
        device->registry.mark_connection_dead(peer);
      }
    }
    if (!eventually([&] {
          return std::all_of(slots.begin(), slots.end(), [](const auto& slot) { return slot.expired(); });
        })) {
      fatal("connections did not close");
    }
  }

  Runtime runtime{4};
  Device a{1};
  Device b{2};

 private:
  std::filesystem::path root_;
  OpenedCatalogue opened_;
};

// From `initiate_connection` on one device until both records are
// `Connected`, the offer, answer and candidates all going through the relay.
void connection_setup(benchmark::State& state) {
  Pair pair;
  for (auto _ : state) {
    pair.connect();
    state.PauseTiming();
    pair.disconnect();
    state.ResumeTiming();
  }
}
BENCHMARK(connection_setup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// One 20 MB answer sent as parts of 1200 bytes, from the send until the
// waiting side has it reassembled.
void multipart_throughput(benchmark::State& state) {
  Pair pair;
  pair.connect();
  const PeerMessage::Response answer{0, PeerResponse{PeerResponse::ReadPreviewContent{Bytes(kMessageBytes, 0xa5)}}};
  std::uint16_t id = 100;
  for (auto _ : state) {
    state.PauseTiming();
    ++id;
    if (!pair.b.app->reserve_peer_request_id(id, pair.a.id)) fatal("id taken");
    pair.b.app->await_peer_response(id);
    PeerMessage message{PeerMessage::Response{id, answer.response}};
    state.ResumeTiming();
    if (send_to_peer(pair.a.registry, std::move(message), pair.b.id)) fatal("not sent");
    std::optional<PeerResponse> got;
    if (!eventually([&] { return (got = pair.b.app->take_awaited_response(id)).has_value(); })) {
      fatal("message did not arrive");
    }
    state.PauseTiming();
    if (got != answer.response) fatal("message changed on the way");
    got.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageBytes));
}
BENCHMARK(multipart_throughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace quorvel
