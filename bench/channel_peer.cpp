// A native receiving peer for the channel benchmarks (ping_latency.py): one
// data-channel connection through the platform layer, driven by JSON lines on
// standard input and reporting JSON lines on standard output. The signalling
// stays with the Python side, which relays what this peer prints and hands
// back what the other end answers; the measurement itself runs here, so that
// no per-message work crosses to Python and the figures measure the sender.
//
// Input lines (one JSON object each, "op" naming it):
//   {"op": "answer", "description": <answer JSON text>}
//   {"op": "candidate", "candidate": {"candidate", "sdp_mid", "sdp_mline_index", "username_fragment"}}
//   {"op": "idle", "ping": hex, "pong": hex, "count": n, "period_ms": ms}
//   {"op": "round", "requests": [hex...], "answers": n, "ping": hex, "pong": hex,
//    "multipart_kind": byte, "period_ms": ms, "timeout_s": s, "quiet_s": s}
//   {"op": "quit"}
// Output lines ("event" naming them): "offer" (its description), "candidate"
// (a local candidate record), "gathered", "answer-applied", "open", "idle"
// and "round" (their figures), "stalled", "error". A round with "quiet_s"
// also ends once no part of an answer has come for that long and none is
// in part: the program may drop a request that waited too long for its turn
// without an answer, and the round reports how many went unanswered.
//
// Every time is CLOCK_MONOTONIC (std::chrono::steady_clock). A Ping's time is
// taken as it is queued for the channel, its Pong's as the channel message
// reaches this process's event handler; Pongs come in the order of the Pings.
// An answer is recognised by its Multipart parts: the parts of one message id
// until its part count is reached (or a whole message other than a Pong, such
// as a short failure answer).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sys/socket.h>
#include <sys/syscall.h>

#include <nlohmann/json.hpp>

#include "encoding/compact.hpp"
#include "platform/linux/runtime.hpp"
#include "platform/linux/wrtc.hpp"

// The stack's UDP sockets get a receive buffer of 4 MiB (as far as
// net.core.rmem_max allows): with the default of some 200 KiB, a receiver
// taking 10 MB/s drops datagrams whenever its network thread is off the
// processor for 20 ms, which on a busy machine is often, and every drop
// holds the ordered channel until SCTP has sent the chunk again. The stack
// is linked into this executable, so this definition is the one it calls.
extern "C" int socket(int domain, int type, int protocol) {
  const int fd = static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
  if (fd >= 0 && (type & 0xf) == SOCK_DGRAM) {
    const int bytes = 4 * 1024 * 1024;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  return fd;
}

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::mutex output_mutex;

void emit(const json& line) {
  std::string text = line.dump();
  std::lock_guard lock(output_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& text) {
  emit({{"event", "error"}, {"message", text}});
  std::fflush(stdout);
  _exit(1);
}

Bytes from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) fail("odd hex length");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    fail("not a hex digit");
  };
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  }
  return out;
}

struct MultipartHeader {
  std::uint64_t message_id = 0;
  std::uint64_t part_index = 0;
  std::uint64_t part_count = 0;
  std::uint64_t data_bytes = 0;
  std::size_t data_at = 0;
};

std::optional<MultipartHeader> multipart_header(const Bytes& data, std::uint64_t multipart_kind) {
  try {
    Reader reader(data);
    if (reader.u64() != multipart_kind) return std::nullopt;
    MultipartHeader header;
    header.message_id = reader.u16();
    header.part_index = reader.u16();
    header.part_count = reader.u16();
    header.data_bytes = reader.count();
    header.data_at = reader.position();
    return header;
  } catch (const DecodeFailure&) {
    return std::nullopt;
  }
}

// What the event handler records, read by the measuring thread.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::string connection_state = "new";
  // Set by the measuring thread before a phase begins.
  Bytes pong;
  std::uint64_t multipart_kind = 0;
  // The phase's records.
  std::vector<Clock::time_point> pongs;
  struct Answer {
    std::uint64_t message_id = 0;
    std::set<std::uint64_t> parts;
    std::uint64_t part_count = 0;
    std::uint64_t bytes = 0;
    // The first bytes of the message (from its first part), which name the
    // request it answers.
    Bytes head;
    Clock::time_point first;
    Clock::time_point last;
  };
  std::map<std::uint64_t, Answer> partial;
  std::vector<Answer> completed;
  std::size_t channel_messages = 0;
  std::uint64_t channel_bytes = 0;
  Clock::time_point last_message;
  // The last message of an answer (any message but a Pong).
  Clock::time_point last_answer_message;

  void start_phase(Bytes pong_bytes, std::uint64_t kind) {
    pong = std::move(pong_bytes);
    multipart_kind = kind;
    pongs.clear();
    partial.clear();
    completed.clear();
    channel_messages = 0;
    channel_bytes = 0;
    last_answer_message = Clock::now();
  }

  void on_message(const Bytes& data, Clock::time_point at) {
    ++channel_messages;
    channel_bytes += data.size();
    last_message = at;
    if (data == pong) {
      pongs.push_back(at);
      return;
    }
    last_answer_message = at;
    if (auto header = multipart_header(data, multipart_kind)) {
      auto [entry, fresh] = partial.try_emplace(header->message_id);
      Answer& answer = entry->second;
      if (fresh) {
        answer.message_id = header->message_id;
        answer.part_count = header->part_count;
        answer.first = at;
      }
      if (answer.parts.insert(header->part_index).second) answer.bytes += header->data_bytes;
      if (header->part_index == 1) {
        answer.head.assign(data.begin() + static_cast<std::ptrdiff_t>(header->data_at),
                           data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), header->data_at + 8)));
      }
      answer.last = at;
      if (answer.parts.size() >= answer.part_count) {
        completed.push_back(std::move(answer));
        partial.erase(entry);
      }
      return;
    }
    completed.push_back(Answer{0, {}, 1, data.size(), Bytes(data.begin(), data.begin() + std::min<std::ptrdiff_t>(
                                                                              8, std::ssize(data))),
                               at, at});
  }
};

const char* state_name(WrtcPeerConnectionState state) {
  switch (state) {
    case WrtcPeerConnectionState::New: return "new";
    case WrtcPeerConnectionState::Connecting: return "connecting";
    case WrtcPeerConnectionState::Connected: return "connected";
    case WrtcPeerConnectionState::Disconnected: return "disconnected";
    case WrtcPeerConnectionState::Failed: return "failed";
    case WrtcPeerConnectionState::Closed: return "closed";
  }
  return "?";
}

asio::awaitable<void> on_event(std::shared_ptr<State> state, WrtcEvent event) {
  const Clock::time_point at = Clock::now();
  if (auto* message = std::get_if<WrtcEvent::ChannelMessage>(&event.what)) {
    std::lock_guard lock(state->mutex);
    const std::size_t before = state->pongs.size() + state->completed.size();
    state->on_message(message->data, at);
    // Only what the measuring thread waits for wakes it: a wake per part
    // would have it contend for the lock with this handler all the time.
    if (state->pongs.size() + state->completed.size() != before) state->changed.notify_all();
  } else if (auto* local = std::get_if<WrtcEvent::LocalCandidate>(&event.what)) {
    if (local->candidate) {
      const RTCIceCandidateInit& c = *local->candidate;
      json record = {{"candidate", c.candidate},
                     {"sdp_mid", c.sdp_mid ? json(*c.sdp_mid) : json(nullptr)},
                     {"sdp_mline_index", c.sdp_mline_index ? json(*c.sdp_mline_index) : json(nullptr)},
                     {"username_fragment", c.username_fragment ? json(*c.username_fragment) : json(nullptr)}};
      emit({{"event", "candidate"}, {"candidate", record}});
    } else {
      emit({{"event", "gathered"}});
    }
  } else if (std::get_if<WrtcEvent::ChannelOpen>(&event.what)) {
    {
      std::lock_guard lock(state->mutex);
      state->open = true;
      state->changed.notify_all();
    }
    emit({{"event", "open"}});
  } else if (auto* change = std::get_if<WrtcEvent::ConnectionStateChanged>(&event.what)) {
    std::lock_guard lock(state->mutex);
    state->connection_state = state_name(change->state);
  }
  co_return;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string to_hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

// One answer, times from the start of its round.
json answer_record(const State::Answer& answer, Clock::time_point started) {
  return {{"message_id", answer.message_id}, {"parts", answer.parts.size()}, {"part_count", answer.part_count},
          {"bytes", answer.bytes}, {"head", to_hex(answer.head)}, {"first_ms", ms_between(started, answer.first)},
          {"last_ms", ms_between(started, answer.last)}};
}

void send_or_fail(const PlatformWrtcConnection& connection, const Bytes& bytes) {
  if (!send_channel_bytes(connection.commands, bytes)) fail("the channel is gone");
}

// Waits for a Pong to each Ping sent and returns the round trips.
json round_trips(State& state, std::unique_lock<std::mutex>& lock, const std::vector<Clock::time_point>& sent) {
  if (!state.changed.wait_for(lock, 30s, [&] { return state.pongs.size() >= sent.size(); })) {
    fail("Pongs missing: " + std::to_string(state.pongs.size()) + " of " + std::to_string(sent.size()));
  }
  json trips = json::array();
  for (std::size_t i = 0; i < sent.size(); ++i) trips.push_back(ms_between(sent[i], state.pongs[i]));
  return trips;
}

void idle(State& state, const PlatformWrtcConnection& connection, const json& op) {
  const Bytes ping = from_hex(op.at("ping"));
  const auto period = std::chrono::milliseconds(op.value("period_ms", 100));
  std::vector<Clock::time_point> sent;
  std::unique_lock lock(state.mutex);
  state.start_phase(from_hex(op.at("pong")), 0);
  Clock::time_point next = Clock::now();
  for (int i = 0; i < op.at("count").get<int>(); ++i) {
    sent.push_back(Clock::now());
    send_or_fail(connection, ping);
    next += period;
    state.changed.wait_until(lock, next, [] { return false; });
  }
  emit({{"event", "idle"}, {"trips_ms", round_trips(state, lock, sent)}});
}

void round(State& state, const PlatformWrtcConnection& connection, const json& op) {
  const Bytes ping = from_hex(op.at("ping"));
  const auto period = std::chrono::milliseconds(op.value("period_ms", 100));
  const auto limit = std::chrono::seconds(op.value("timeout_s", 300));
  const auto quiet = std::chrono::seconds(op.value("quiet_s", 0));
  const std::size_t answers = op.at("answers");
  std::vector<Bytes> requests;
  for (const auto& hex : op.at("requests")) requests.push_back(from_hex(hex));

  std::vector<Clock::time_point> sent;
  std::unique_lock lock(state.mutex);
  state.start_phase(from_hex(op.at("pong")), op.at("multipart_kind").get<std::uint64_t>());
  const Clock::time_point started = Clock::now();
  for (const Bytes& request : requests) send_or_fail(connection, request);
  Clock::time_point next = started;
  while (state.completed.size() < answers) {
    const Clock::time_point now = Clock::now();
    if (quiet > 0s && state.partial.empty() && now - state.last_answer_message > quiet) break;
    if (now - started > limit) {
      json partial = json::array();
      for (const auto& [id, answer] : state.partial) partial.push_back(answer_record(answer, started));
      json completed = json::array();
      for (const auto& answer : state.completed) completed.push_back(answer_record(answer, started));
      emit({{"event", "stalled"}, {"completed", completed}, {"partial", partial},
            {"channel_messages", state.channel_messages}, {"channel_bytes", state.channel_bytes},
            {"last_message_ms", state.channel_messages ? ms_between(started, state.last_message) : -1.0},
            {"pings_sent", sent.size()}, {"pongs", state.pongs.size()},
            {"connection_state", state.connection_state}});
      return;
    }
    sent.push_back(now);
    send_or_fail(connection, ping);
    next += period;
    state.changed.wait_until(lock, next, [&] { return state.completed.size() >= answers; });
  }
  json sizes = json::array();
  json completed = json::array();
  Clock::time_point last = started;
  for (const auto& answer : state.completed) {
    sizes.push_back(answer.bytes);
    completed.push_back(answer_record(answer, started));
    last = std::max(last, answer.last);
  }
  json trips = round_trips(state, lock, sent);
  emit({{"event", "round"}, {"trips_ms", trips}, {"answer_bytes", sizes}, {"seconds", ms_between(started, last) / 1000},
        {"answers", completed}, {"unanswered", answers - std::min(answers, state.completed.size())},
        {"channel_messages", state.channel_messages},
        {"started_s", std::chrono::duration<double>(started.time_since_epoch()).count()}});
}

RTCIceCandidateInit candidate_from(const json& record) {
  RTCIceCandidateInit candidate;
  candidate.candidate = record.at("candidate");
  if (record.contains("sdp_mid") && !record["sdp_mid"].is_null()) candidate.sdp_mid = record["sdp_mid"];
  if (record.contains("sdp_mline_index") && !record["sdp_mline_index"].is_null()) {
    candidate.sdp_mline_index = record["sdp_mline_index"].get<std::uint16_t>();
  }
  if (record.contains("username_fragment") && !record["username_fragment"].is_null()) {
    candidate.username_fragment = record["username_fragment"];
  }
  return candidate;
}

int run() {
  Runtime runtime(2);
  auto state = std::make_shared<State>();
  const WrtcConfig config{{}, WrtcInterfaces::LoopbackOnly};
  auto created = runtime.block_on(create_peer_connection(
      config, 1, [state](WrtcEvent event) { return on_event(state, std::move(event)); }));
  if (!created) fail("connection refused: " + created.error().message);
  std::optional<PlatformWrtcConnection> connection = std::move(*created);
  auto offer = runtime.block_on(create_offer(*connection));
  if (!offer) fail("offer refused: " + offer.error().message);
  emit({{"event", "offer"}, {"description", *offer}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const json op = json::parse(line, nullptr, false);
    if (op.is_discarded() || !op.contains("op")) fail("not an operation: " + line);
    const std::string name = op["op"];
    if (name == "answer") {
      if (runtime.block_on(set_remote_description_blocking(*connection, op.at("description")))) {
        fail("the answer was not applied");
      }
      emit({{"event", "answer-applied"}});
    } else if (name == "candidate") {
      if (!connection->commands.push(WrtcCommand{WrtcCommand::AddIceCandidate{candidate_from(op.at("candidate"))}})) {
        fail("the connection is gone");
      }
    } else if (name == "idle") {
      idle(*state, *connection, op);
    } else if (name == "round") {
      round(*state, *connection, op);
    } else if (name == "quit") {
      break;
    } else {
      fail("unknown operation " + name);
    }
  }

  std::weak_ptr<detail::WrtcPeerConnectionSlot> gone = connection->peer_connection;
  connection.reset();
  for (int i = 0; i < 400 && !gone.expired(); ++i) std::this_thread::sleep_for(5ms);
  std::fflush(stdout);
  // The stack's threads need not be wound down for a measuring tool.
  _exit(gone.expired() ? 0 : 2);
}

}  // namespace
}  // namespace quorvel

int main() { return quorvel::run(); }
