#include "app/manager/ws/heartbeat_task.hpp"

#include "app/manager/ws/heartbeat.hpp"
#include "app/manager/ws/server_request.hpp"

namespace quorvel {

Bytes encode_heartbeat_status_frame() {
  return encode_request_frame(0, ServerRequest{ServerRequest::SetDeviceStatus{DeviceStatus::Available}});
}

Bytes encode_ping_frame() {
  WsMessage ping{WsMessage::Ping{}};
  return encode_ws_messages(std::span<const WsMessage>(&ping, 1));
}

void send_heartbeat(WsClientState& state) {
  state.set_last_sent(DateTime::now());
  if (state.send_bytes(encode_heartbeat_status_frame())) state.send_bytes(encode_ping_frame());
}

boost::asio::awaitable<void> heartbeat_tick() {
  WsClientState& state = ws_client_state();
  if (!state.has_sender()) co_return;
  std::optional<DateTime> sent = state.last_sent();
  std::optional<DateTime> received = state.last_received();
  switch (heartbeat_action(sent, received, DateTime::now())) {
    case HeartbeatAction::Nothing:
      break;
    case HeartbeatAction::SendHeartbeat:
      send_heartbeat(state);
      break;
    case HeartbeatAction::RequestClose:
      request_ws_close();
      break;
  }
}

TaskHandle run_ws_heartbeat_timer() {
  return run_every(kHeartbeatPeriod, [] { return heartbeat_tick(); });
}

}  // namespace quorvel
