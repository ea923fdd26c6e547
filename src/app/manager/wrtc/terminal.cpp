#include "app/manager/wrtc/terminal.hpp"

#include <array>
#include <expected>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/manager/wrtc/peer_limits.hpp"
#include "app/manager/wrtc/send.hpp"
#include "app/manager/wrtc/shell_session.hpp"
#include "app/manager/wrtc/task_limit.hpp"
#include "app/manager/ws/server_request.hpp"
#include "encoding/compact.hpp"
#include "platform/linux/runtime.hpp"
#include "platform/linux/shell.hpp"
#include "platform/linux/sync.hpp"

namespace quorvel {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kInputQueueChunks = 64;
constexpr std::size_t kOutputQueueChunks = 256;
constexpr std::size_t kReadChunkBytes = 4096;
// How often a reader whose queue is full looks again.
constexpr auto kFullQueueRetry = 10ms;

constexpr std::uint64_t kSessionId = 0;
// What a closed input queue says of a refused send: it carries no detail.
constexpr std::string_view kInputRefused = "sending on a closed channel";

std::atomic<std::size_t> live_sessions{0};

bool reserve_live_session() {
  std::size_t current = live_sessions.load();
  while (current < kMaxLiveTerminalSessions) {
    if (live_sessions.compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

// Connects of one device run one after another, so that each replaces the
// one before and a burst from one device never holds more than one place.
// Devices share a turn only when their ids fall on the same stripe.
struct ConnectTurn {
  TaskLimit limit{1};
};

TaskLimit& connect_turn(std::uint64_t peer_id) {
  static std::array<ConnectTurn, 16> turns;
  return turns[peer_id % turns.size()].limit;
}

// Takes the device's sessions out of its record and ends them, outside the
// record's lock: ending wakes their tasks.
void end_sessions_of(const std::shared_ptr<WrtcConnection>& record) {
  if (!record) return;
  std::unordered_map<std::uint64_t, ShellSession> ended = record->update(
      [](WrtcConnection::Guarded& guarded) { return std::exchange(guarded.shell_sessions, {}); });
  ended.clear();
}

// What the output reader, the exit watcher and the output forwarding share.
// The two producers count themselves out; the last one queues an empty
// chunk, which no read or exit text can be, to say that nothing follows.
struct OutputSide {
  OutputSide(std::shared_ptr<TerminalChunkChannel> channel, std::shared_ptr<PtyProcess> pty,
             std::shared_ptr<TerminalSessionPlace> place)
      : channel(std::move(channel)), pty(std::move(pty)), place(std::move(place)) {}
  OutputSide(const OutputSide&) = delete;
  OutputSide& operator=(const OutputSide&) = delete;
  // A shell that ended by itself gives its place back once its tasks are done.
  ~OutputSide() { place->give_back(); }

  std::shared_ptr<TerminalChunkChannel> channel;
  std::shared_ptr<PtyProcess> pty;
  std::shared_ptr<TerminalSessionPlace> place;
  std::atomic<int> producers{2};
};

// From a blocking thread: waits while the queue is full, so that a slow
// device slows the shell down; gives up once the session is hung up.
bool send_chunk_blocking(OutputSide& out, const Bytes& chunk) {
  for (;;) {
    if (out.pty->hung_up() || !out.channel->is_open()) return false;
    if (out.channel->try_send(boost::system::error_code{}, chunk)) return true;
    std::this_thread::sleep_for(kFullQueueRetry);
  }
}

void producer_done(OutputSide& out) {
  if (out.producers.fetch_sub(1) == 1) send_chunk_blocking(out, Bytes{});
}

void pump_blocking(OutputSide& out) {
  std::array<std::uint8_t, kReadChunkBytes> buffer{};
  for (;;) {
    auto got = out.pty->read(buffer);
    if (!got || *got == 0) break;
    const Bytes chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    if (!send_chunk_blocking(out, chunk)) break;
  }
  producer_done(out);
}

void watch_blocking(OutputSide& out) {
  auto status = out.pty->wait();
  std::string text = status ? fmt::format("shell exited: {}", describe_exit_status(*status))
                            : fmt::format("shell exited: wait failed: {}", status.error().message());
  send_chunk_blocking(out, Bytes(text.begin(), text.end()));
  producer_done(out);
}

// Each task keeps what it uses alive in its own frame; the blocking jobs get
// plain pointers.
asio::awaitable<void> pump_pty_output(std::shared_ptr<OutputSide> out) {
  OutputSide* side = out.get();
  co_await run_blocking([side] { pump_blocking(*side); });
}

asio::awaitable<void> watch_shell_exit(std::shared_ptr<OutputSide> out) {
  OutputSide* side = out.get();
  co_await run_blocking([side] { watch_blocking(*side); });
}

asio::awaitable<void> forward_terminal_output(App& app, WrtcManager& registry, std::uint64_t peer_id,
                                              std::shared_ptr<OutputSide> out) {
  std::shared_ptr<TerminalChunkChannel> channel = out->channel;
  for (;;) {
    std::tuple<boost::system::error_code, Bytes> received =
        co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(received) || std::get<1>(received).empty()) break;
    // While the device reads slowly the output waits here, the output queue
    // fills, the reader stops and the shell's writes block.
    co_await wait_for_channel_room(registry, peer_id);
    const PeerMessage message{PeerMessage::Notification{
        PeerNotification{PeerNotification::TerminalOutput{kSessionId, std::move(std::get<1>(received))}}}};
    // A send that fails loses this piece only.
    (void)app.send_peer_message(peer_id, message);
  }
}

// One write at a time, in the order the chunks were queued.
asio::awaitable<void> run_terminal_input_loop(std::shared_ptr<TerminalInputQueue> input,
                                              std::shared_ptr<PtyProcess> pty) {
  PtyProcess* process = pty.get();
  for (;;) {
    std::optional<Bytes> received = co_await input->pop();
    if (!received) break;
    const Bytes* chunk = &*received;
    // A failed write (the shell has gone) reports to nobody.
    co_await run_blocking([process, chunk] { (void)process->write_all(*chunk); });
  }
}

PeerResponse connection_failed(std::string text) {
  return PeerResponse{PeerResponse::TerminalConnectionFailed{std::move(text)}};
}

PeerResponse input_answer(std::optional<std::string> error) {
  return PeerResponse{PeerResponse::TerminalInput{std::move(error)}};
}

std::string shell_program() {
  const char* value = std::getenv("SHELL");
  if (value != nullptr && is_valid_utf8(value)) return value;
  return "/bin/sh";
}

}  // namespace

std::size_t live_terminal_session_count() { return live_sessions.load(); }

boost::asio::awaitable<PeerResponse> start_shell_session(App& app, WrtcManager& registry, std::uint16_t cols,
                                                         std::uint16_t rows, std::uint64_t peer_id) {
  TaskLimit::Place turn = co_await connect_turn(peer_id).enter();
  // The session that this one replaces ends first, so that its place is
  // free again: a device never competes with its own shell.
  end_sessions_of(registry.find_connection(peer_id));
  if (!reserve_live_session()) {
    co_return connection_failed(fmt::format("Failed to connect to terminal: {} terminal sessions are open already",
                                            kMaxLiveTerminalSessions));
  }
  // Given back on every early return below.
  auto place = std::make_shared<TerminalSessionPlace>(live_sessions);
  const std::string program = shell_program();
  const std::string* program_ref = &program;
  const TerminalSize size{rows, cols, 0, 0};
  std::expected<std::shared_ptr<PtyProcess>, std::string> spawned =
      co_await run_blocking([program_ref, size] { return PtyProcess::spawn(*program_ref, {"-i"}, size); });
  if (!spawned) co_return connection_failed(fmt::format("Failed to connect to terminal: {}", spawned.error()));
  std::shared_ptr<PtyProcess> pty = std::move(*spawned);

  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto input = std::make_shared<TerminalInputQueue>(kInputQueueChunks);
  auto output = std::make_shared<TerminalChunkChannel>(executor, kOutputQueueChunks);
  auto side = std::make_shared<OutputSide>(output, pty, place);
  spawn_task(pump_pty_output(side));
  spawn_task(run_terminal_input_loop(input, pty));
  spawn_task(watch_shell_exit(side));
  spawn_task(forward_terminal_output(app, registry, peer_id, side));

  ShellSession session(std::move(input), std::move(output), std::move(pty), std::move(place));
  std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id);
  if (!record) {
    // The connection went away meanwhile: the session is dropped here, which
    // hangs its shell up.
    co_return connection_failed("Failed to connect to terminal: the connection to the device has closed");
  }
  {
    // A session stored meanwhile is hung up once the lock is let go: ending
    // it wakes its tasks, which must not run under the record's lock.
    std::optional<ShellSession> replaced = record->update([&session](WrtcConnection::Guarded& guarded) {
      std::optional<ShellSession> earlier;
      auto found = guarded.shell_sessions.find(kSessionId);
      if (found == guarded.shell_sessions.end()) {
        guarded.shell_sessions.emplace(kSessionId, std::move(session));
      } else {
        earlier.emplace(std::move(found->second));
        found->second = std::move(session);
      }
      return earlier;
    });
  }
  // The device may have left the account's list while its shell started; the
  // sweep of a new list either saw this session or is seen here.
  if (!app.is_account_device(peer_id)) {
    end_sessions_of(record);
    co_return connection_failed("Failed to connect to terminal: the device is not one of this account's devices");
  }
  co_return PeerResponse{PeerResponse::TerminalConnected{kSessionId}};
}

void end_terminal_sessions_of_unlisted_devices(const App& app, WrtcManager& registry) {
  const std::vector<std::pair<std::uint64_t, std::shared_ptr<WrtcConnection>>> records = registry.connections();
  // The App's lock is never held with the registry's.
  for (const auto& [peer_id, record] : records) {
    if (!app.is_account_device(peer_id)) end_sessions_of(record);
  }
}

boost::asio::awaitable<PeerResponse> serve_terminal_connect(App& app, WrtcManager& registry, std::uint64_t peer_id,
                                                            PeerRequest::TerminalConnect request, bool relayed) {
  // A shell is a full login here: only the account's own devices get one,
  // and only over their data channel, since the relay passes the server in
  // clear.
  if (relayed) {
    co_return connection_failed("Failed to connect to terminal: a terminal is opened only over a direct connection");
  }
  if (!app.is_account_device(peer_id)) {
    // A program that has come back holds no list, or one from before the
    // device's connection: a connected device is refused only by a list at
    // least as recent as its connection.
    if (std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id)) {
      const std::optional<DateTime> registered =
          record->read([](const WrtcConnection::Guarded& guarded) { return guarded.registered_at; });
      record.reset();
      co_await await_device_list_since(app, registered.value_or(DateTime::now()));
    }
    if (!app.is_account_device(peer_id)) {
      co_return connection_failed("Failed to connect to terminal: the device is not one of this account's devices");
    }
  }
  if (!registry.find_connection(peer_id)) {
    co_return connection_failed("Failed to connect to terminal: there is no connection to the device");
  }
  co_return co_await start_shell_session(app, registry, request.cols, request.rows, peer_id);
}

boost::asio::awaitable<PeerResponse> serve_terminal_input(App&, WrtcManager& registry, std::uint64_t peer_id,
                                                          PeerRequest::TerminalInput request, bool relayed) {
  // Keystrokes must not pass the server either: it could type into the shell.
  if (relayed) co_return input_answer("Terminal input is taken only over a direct connection");
  std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id);
  if (!record) co_return input_answer("No wrtc connection found, this is likely an internal error.");
  std::shared_ptr<TerminalInputQueue> input =
      record->read([session_id = request.session_id](const WrtcConnection::Guarded& guarded) {
        auto found = guarded.shell_sessions.find(session_id);
        return found == guarded.shell_sessions.end() ? nullptr : found->second.input_tx;
      });
  // Not kept across the wait below: the record holds the session, which
  // must end with the connection, and its end answers this request.
  record.reset();
  if (!input) co_return input_answer("No existing ShellSession with the id provided found");
  Bytes chunk(request.bytes.begin(), request.bytes.end());
  if (!co_await input->push(std::move(chunk))) {
    co_return input_answer(fmt::format("Failed to send input to terminal: {}", kInputRefused));
  }
  co_return input_answer(std::nullopt);
}

PeerResponse serve_terminal_resize(const PeerRequest::TerminalResize&) {
  return PeerResponse{PeerResponse::TerminalInput{std::nullopt}};
}

}  // namespace quorvel
