#include "app/manager/ws/server_request.hpp"

#include <mutex>
#include <optional>

#include "platform/linux/timer.hpp"

namespace quorvel {

Bytes encode_request_frame(std::uint16_t request_id, ServerRequest request) {
  WsMessage message{RequestEnvelope{request_id, {}, std::move(request)}};
  return encode_ws_messages(std::span<const WsMessage>(&message, 1));
}

bool send_server_request(WsClientState& state, ServerRequest request) {
  std::uint16_t id = state.request_counter.next();
  if (std::holds_alternative<ServerRequest::GetAccountInfo>(request.value)) state.account_info_question.store(id);
  Bytes frame = encode_request_frame(id, std::move(request));
  state.set_last_sent(DateTime::now());
  return state.send_bytes(frame);
}

bool send_server_request(ServerRequest request) { return send_server_request(ws_client_state(), std::move(request)); }

namespace {

struct Question {
  std::uint16_t request_id = 0;
  std::chrono::steady_clock::time_point asked_at;
};

std::mutex& question_mutex() {
  static std::mutex mutex;
  return mutex;
}

// One question at a time: every decision waiting meanwhile takes its answer,
// so a device that asks again and again costs the server no more questions.
std::optional<Question>& outstanding() {
  static std::optional<Question> question;
  return question;
}

// Asks unless a question younger than `limit` is on its way; false when it
// could not be handed over.
bool ask_unless_asked(std::chrono::steady_clock::duration limit) {
  WsClientState& state = ws_client_state();
  const auto now = std::chrono::steady_clock::now();
  std::uint16_t id = 0;
  {
    std::lock_guard lock(question_mutex());
    if (outstanding() && now - outstanding()->asked_at < limit) return true;
    // 0 is what the server's own lists carry: an answer must never look like one.
    do {
      id = state.request_counter.next();
    } while (id == 0);
    // Noted before it is sent: the answer may come before the send returns.
    outstanding() = Question{id, now};
  }
  state.set_last_sent(DateTime::now());
  if (state.send_bytes(encode_request_frame(id, ServerRequest{ServerRequest::ListDevices{}}))) return true;
  std::lock_guard lock(question_mutex());
  if (outstanding() && outstanding()->request_id == id) outstanding().reset();
  return false;
}

bool holds_list_since(const App& app, DateTime since) {
  std::optional<DateTime> received = app.device_list_received_at();
  return received && *received >= since;
}

}  // namespace

bool take_device_list_answer(std::uint16_t request_id) {
  if (request_id == 0) return false;
  std::lock_guard lock(question_mutex());
  if (!outstanding() || outstanding()->request_id != request_id) return false;
  outstanding().reset();
  return true;
}

boost::asio::awaitable<void> await_device_list_since(App& app, DateTime since,
                                                     std::chrono::steady_clock::duration limit) {
  if (holds_list_since(app, since)) co_return;
  if (!ask_unless_asked(limit)) co_return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds_list_since(app, since) && std::chrono::steady_clock::now() < deadline) {
    if (!ws_client_state().has_sender()) co_return;
    co_await sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quorvel
