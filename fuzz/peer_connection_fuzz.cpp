// The whole way of what another device sends over one connection: each input
// is a run of messages, each decoded and handled as the data channel or the
// relay hands it over (pings, split messages, requests and the services'
// checks, answers, candidates), with everything leaving the process
// recorded instead.
//
// The platform is a fake one: the WebRTC layer and the server connection of
// fake_platform.cpp, and the shell and the model-server client below, stand
// in for the real ones at link time, so no connection, process or socket is
// made. The catalogue is an in-memory one over a data folder of its own in
// /dev/shm (or /tmp), removed at exit.
//
// An input is a run of messages, each a flags byte (bit 0: relayed, bit 1:
// from the stranger, bit 2: the clock moves on by 4 s times the bits above),
// a 16-bit big-endian length and the message's bytes.
//
// Checked after each message: what goes back is a message that decodes and
// goes only to the device that asked; a request gets at most one answer,
// under its own id; a shell is asked for only by an account device over its
// channel; the split-message buffers and held candidates stay in bounds.

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app/app.hpp"
#include "app/manager/wrtc/dispatch.hpp"
#include "app/manager/wrtc/registry.hpp"
#include "db/sync.hpp"
#include "fuzz_support.hpp"
#include "platform/linux/llm.hpp"
#include "platform/linux/runtime.hpp"
#include "platform/linux/shell.hpp"

namespace quorvel {
namespace {

// The device at the other end of the connection, an account device; and a
// device with no connection here, not of the account.
constexpr std::uint64_t kPeer = 5;
constexpr std::uint64_t kStranger = 6;

// What left the process, in order.
struct Recorded {
  std::mutex mutex;
  // Everything handed to the relay (the fake channel refuses all sends).
  std::vector<std::pair<std::uint64_t, PeerMessage>> sent;
  // Messages the App handed over (the chat's notifications).
  std::vector<std::pair<std::uint64_t, PeerMessage>> handed;
  std::vector<TerminalSize> shells;
  std::vector<std::string> chats;
  int device_lists = 0;

  void clear() {
    std::lock_guard guard(mutex);
    sent.clear();
    handed.clear();
    shells.clear();
    chats.clear();
    device_lists = 0;
  }
};

Recorded& recorded() {
  static Recorded* const instance = new Recorded;
  return *instance;
}

}  // namespace

// ---- the fake shell -----------------------------------------------------------

std::expected<std::shared_ptr<PtyProcess>, std::string> PtyProcess::spawn(const std::string&,
                                                                        const std::vector<std::string>&,
                                                                        TerminalSize size) {
  std::lock_guard guard(recorded().mutex);
  recorded().shells.push_back(size);
  return std::unexpected(std::string("no shells here"));
}
PtyProcess::~PtyProcess() = default;
void PtyProcess::hang_up() {}
std::expected<std::size_t, std::error_code> PtyProcess::read(std::span<std::uint8_t>) { return 0; }
std::expected<void, std::error_code> PtyProcess::write_all(std::span<const std::uint8_t>) { return {}; }
std::expected<ShellExitStatus, std::error_code> PtyProcess::wait() { return ShellExitStatus{0, std::nullopt}; }
std::string describe_exit_status(const ShellExitStatus&) { return "code 0, no signal"; }

// ---- the fake model server ----------------------------------------------------

LlmServerClient::LlmServerClient(LlmServerOptions options)
    : options_(std::move(options)), free_slots_(options_.max_chats) {}

// Records the request and streams a short reply.
asio::awaitable<std::expected<LlmStreamEnd, NetworkError>> LlmServerClient::post_chat(std::string body,
                                                                                      LlmObjectHandler on_object) {
  {
    std::lock_guard guard(recorded().mutex);
    recorded().chats.push_back(body);
  }
  for (const char* line : {
           R"({"model":"m","created_at":"2024-01-02T03:04:05Z","message":{"role":"assistant","content":"Hel"},"done":false})",
           R"({"model":"m","created_at":"2024-01-02T03:04:05Z","message":{"role":"assistant","content":"lo"},"done":false})",
           R"({"model":"m","created_at":"2024-01-02T03:04:06Z","done":true})"}) {
    if (!on_object(line)) co_return LlmStreamEnd::Stopped;
  }
  co_return LlmStreamEnd::Complete;
}

namespace {

std::filesystem::path& world_root() {
  static std::filesystem::path* const root = new std::filesystem::path;
  return *root;
}

struct World {
  World() {
    // In memory where there is a place for it: the catalogue's writes sync
    // the head file, which on a disk costs more than the rest of a run.
    const bool shm = std::filesystem::is_directory("/dev/shm");
    std::string folder = shm ? "/dev/shm/quorvel-fuzz-XXXXXX" : "/tmp/quorvel-fuzz-XXXXXX";
    QUORVEL_FUZZ_CHECK(::mkdtemp(folder.data()) != nullptr);
    world_root() = folder;
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(world_root()); });
    opened = open_private_catalogue("peer_connection_fuzz");
    QUORVEL_FUZZ_CHECK(start_storage(opened).has_value());
    app = std::make_unique<App>(opened.catalogue, std::string(64, 'a'), std::nullopt);
    app->set_account_device_ids({kPeer});
    app->set_peer_message_sender([](std::uint64_t peer_id, const PeerMessage& message) {
      std::lock_guard guard(recorded().mutex);
      recorded().handed.emplace_back(peer_id, message);
      return false;
    });
    registry.relay = [](std::uint64_t peer_id, Bytes payload) {
      auto message = decode_peer_message(payload);
      QUORVEL_FUZZ_CHECK(message.has_value());
      std::lock_guard guard(recorded().mutex);
      recorded().sent.emplace_back(peer_id, std::move(*message));
      return false;
    };
    registry.request_device_list = [] {
      std::lock_guard guard(recorded().mutex);
      ++recorded().device_lists;
    };
    registry.clock = [this] { return now; };
    registry.connection_config = WrtcConfig{{}, WrtcInterfaces::LoopbackOnly};
  }

  // A fresh connected record for the peer, nothing held, nothing recorded.
  void reset() {
    for (std::uint64_t peer : {kPeer, kStranger}) {
      registry.mark_connection_dead(peer);
      (void)registry.take_pending_ice_candidates(peer);
    }
    PlatformWrtcConnection platform;
    platform.peer_binding = std::make_shared<PeerBinding>(kPeer);
    registry.register_connection(kPeer, std::make_shared<WrtcConnection>(platform, WrtcConnectionState::Connected));
    now = DateTime::from_unix(1'700'000'000);
    recorded().clear();
  }

  OpenedCatalogue opened;
  std::unique_ptr<App> app;
  WrtcManager registry;
  Runtime runtime{2};
  DateTime now;
};

World& world() {
  // Never destroyed: the runtime's threads may still run as the process ends.
  static World* const instance = new World;
  return *instance;
}

void check_bounds(World& w) {
  if (std::shared_ptr<WrtcConnection> record = w.registry.find_connection(kPeer)) {
    record->read([](const WrtcConnection::Guarded& guarded) {
      for (const MultipartBuffers* buffers : {&guarded.multipart_buffers, &guarded.relayed_multipart_buffers}) {
      QUORVEL_FUZZ_CHECK(buffers->by_id.size() <= kMaxMultipartBuffers);
      std::size_t bytes = 0;
      std::size_t parts = 0;
      for (const auto& [id, buffer] : buffers->by_id) {
        bytes += buffer.bytes;
        parts += buffer.parts.size();
      }
      QUORVEL_FUZZ_CHECK(bytes == buffers->bytes && bytes <= kMaxMultipartBytes);
      QUORVEL_FUZZ_CHECK(parts == buffers->parts && parts <= kMaxMultipartHeldParts);
    }
      QUORVEL_FUZZ_CHECK(guarded.remote_candidates <= kMaxRemoteCandidates);
    });
  }
  QUORVEL_FUZZ_CHECK(w.registry.most_held_remote_candidates() <= kMaxRemoteCandidates);
}

}  // namespace
}  // namespace quorvel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  World& w = world();
  w.reset();
  std::size_t at = 0;
  for (int step = 0; step < 64 && at + 3 <= size; ++step) {
    const std::uint8_t flags = data[at];
    const std::size_t length = std::min<std::size_t>((std::size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
    at += 3;
    Bytes bytes(data + at, data + at + length);
    at += length;
    const bool relayed = (flags & 1) != 0;
    const std::uint64_t from = (flags & 2) != 0 ? kStranger : kPeer;
    if ((flags & 4) != 0) w.now = DateTime::from_unix(w.now.seconds + (flags >> 3) * 4);
    const auto message = decode_peer_message(bytes);

    std::size_t sent_before = 0;
    std::size_t handed_before = 0;
    std::size_t shells_before = 0;
    {
      std::lock_guard guard(recorded().mutex);
      sent_before = recorded().sent.size();
      handed_before = recorded().handed.size();
      shells_before = recorded().shells.size();
    }
    if (relayed) {
      w.runtime.block_on(relayed_message_task(*w.app, w.registry, from, std::move(bytes)));
    } else {
      w.runtime.block_on(channel_message_task(*w.app, w.registry, from, std::move(bytes)));
    }
    check_bounds(w);

    std::lock_guard guard(recorded().mutex);
    std::size_t answers = 0;
    std::size_t pongs = 0;
    for (std::size_t i = sent_before; i < recorded().sent.size(); ++i) {
      const auto& [peer, sent] = recorded().sent[i];
      QUORVEL_FUZZ_CHECK(peer == from);
      if (const auto* response = std::get_if<PeerMessage::Response>(&sent.value)) {
        ++answers;
        // Only a request is answered, under its own id; a split message
        // names its id inside its parts.
        QUORVEL_FUZZ_CHECK(message.has_value());
        if (const auto* request = std::get_if<PeerMessage::Request>(&message->value)) {
          QUORVEL_FUZZ_CHECK(response->request_id == request->request_id);
        } else {
          QUORVEL_FUZZ_CHECK(std::holds_alternative<PeerMessage::Multipart>(message->value));
        }
      }
      if (std::holds_alternative<PeerMessage::Pong>(sent.value)) ++pongs;
    }
    QUORVEL_FUZZ_CHECK(answers <= 1);
    QUORVEL_FUZZ_CHECK(pongs <= 1);
    if (message && std::holds_alternative<PeerMessage::Ping>(message->value)) QUORVEL_FUZZ_CHECK(pongs == 1);
    // A shell is a login here: only the account's device, over its channel.
    if (recorded().shells.size() > shells_before) QUORVEL_FUZZ_CHECK(from == kPeer && !relayed);
    // The chat's notifications go to the device that asked.
    for (std::size_t i = handed_before; i < recorded().handed.size(); ++i) {
      QUORVEL_FUZZ_CHECK(recorded().handed[i].first == from);
    }
  }
  return 0;
}
