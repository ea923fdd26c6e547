#include "app/manager/ws/connection.hpp"

#include <algorithm>
#include <atomic>

#include "app/app/app.hpp"
#include "app/config.hpp"
#include "app/manager/ws/heartbeat_task.hpp"
#include "app/manager/ws/server_message.hpp"
#include "app/manager/ws/server_request.hpp"
#include "platform/linux/sync.hpp"
#include "protocol/subprotocol.hpp"

namespace quorvel {

namespace {

std::atomic<bool> g_keep_connected{false};
// Set while a reopening loop runs, so that at most one runs at a time.
std::atomic<bool> g_reopening{false};

boost::asio::awaitable<void> reopen_signalling() {
  std::chrono::seconds pause = kReconnectFirstPause;
  for (;;) {
    co_await sleep_for(pause);
    if (!g_keep_connected.load() || ws_client_state().has_sender()) break;
    if (co_await connect_signalling()) break;
    pause = next_reconnect_pause(pause);
  }
  g_reopening.store(false);
  // A connection that ended while this loop was finishing found the flag
  // still set and left the reopening to it.
  if (!ws_client_state().has_sender() && !g_reopening.exchange(true)) spawn_task(reopen_signalling());
}

void start_reopening() {
  if (!g_keep_connected.load() || g_reopening.exchange(true)) return;
  spawn_task(reopen_signalling());
}

}  // namespace

std::chrono::seconds next_reconnect_pause(std::chrono::seconds pause) {
  return std::min(pause * 2, std::chrono::seconds(kReconnectLongestPause));
}

boost::asio::awaitable<bool> connect_signalling() {
  std::optional<Bytes> token = app().account_token();
  if (!token) co_return false;
  auto socket = co_await connect_ws(signalling_url(server_host()), signalling_subprotocol(*token));
  if (!socket) co_return false;

  auto [sender, task] = make_ws_connection(std::move(*socket));
  WsConnectionId id = sender.connection_id();
  WsClientState& state = ws_client_state();
  state.set_sender(std::move(sender));
  state.set_last_sent(std::nullopt);
  state.set_last_received(std::nullopt);
  // None of the three keeps a copy of the sender: the connection must be
  // able to see its last sender go.
  run_ws_connection(std::move(task),
                    WsConnectionEvents{
                        .on_open = [] { spawn_task(announce_on_connect()); },
                        .on_binary = [](Bytes frame) { spawn_task(run_ws_message_task(std::move(frame))); },
                        .on_end = [id](std::optional<NetworkError>) { spawn_task(clear_ws_sender_on_close(id)); },
                    });
  state.replace_heartbeat_task(run_ws_heartbeat_timer());
  co_return true;
}

boost::asio::awaitable<void> announce_on_connect() {
  if (!send_server_request(ServerRequest{ServerRequest::GetAccountInfo{}})) co_return;
  send_server_request(ServerRequest{ServerRequest::SetDeviceStatus{DeviceStatus::Available}});
  co_return;
}

boost::asio::awaitable<void> run_ws_message_task(Bytes frame) {
  co_await handle_server_message(std::move(frame), ws_client_state());
}

boost::asio::awaitable<void> clear_ws_sender_on_close(WsConnectionId id) {
  ws_client_state().clear_sender_of(id);
  if (!ws_client_state().has_sender()) start_reopening();
  co_return;
}

void keep_signalling_connected() {
  g_keep_connected.store(true);
  if (!ws_client_state().has_sender()) start_reopening();
}

boost::asio::awaitable<void> close_signalling(std::chrono::steady_clock::duration limit) {
  g_keep_connected.store(false);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  WsClientState& state = ws_client_state();
  request_ws_close();
  // The sender goes once the connection task has taken its close steps.
  while (state.has_sender() && std::chrono::steady_clock::now() < deadline) {
    co_await sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quorvel
