// What the fuzz targets link in place of the WebRTC stack's layer, the
// signalling-server connection and the HTTP client: the core's peer
// subsystem refers to them, and no target may reach a network. Defined here,
// they keep the linker from taking the real ones from the core's objects.
//
// The fake connection's command task takes every command, its channel no
// bytes (so every message goes through the relay); an offer that reads as a
// session description is taken and answered with a fixed answer. No server
// connection is ever open.

#include <cstdint>
#include <string>

#include "app/app/app.hpp"
#include "app/manager/ws/connection.hpp"
#include "app/manager/ws/pairing_refresh.hpp"
#include "app/manager/ws/peer_links.hpp"
#include "app/manager/ws/server_request.hpp"
#include "platform/linux/network.hpp"
#include "platform/linux/wrtc.hpp"
#include "platform/linux/wrtc_description.hpp"

namespace quorvel {

// ---- the WebRTC layer -----------------------------------------------------------

WrtcCommandSender::WrtcCommandSender(std::shared_ptr<detail::WrtcCommandQueue> queue) : queue_(std::move(queue)) {}
WrtcCommandSender::WrtcCommandSender(const WrtcCommandSender& other) = default;
WrtcCommandSender::WrtcCommandSender(WrtcCommandSender&& other) noexcept = default;
WrtcCommandSender& WrtcCommandSender::operator=(const WrtcCommandSender& other) = default;
WrtcCommandSender& WrtcCommandSender::operator=(WrtcCommandSender&& other) noexcept = default;
WrtcCommandSender::~WrtcCommandSender() = default;
bool WrtcCommandSender::push(WrtcCommand) const { return true; }
std::size_t WrtcQueueRoom::queued_bytes() const { return 0; }
asio::awaitable<void> WrtcQueueRoom::wait_until_at_most(std::size_t) const { co_return; }

WrtcConnectionId PlatformWrtcConnection::id() const {
  return static_cast<WrtcConnectionId>(reinterpret_cast<std::uintptr_t>(peer_binding.get()));
}

asio::awaitable<std::expected<PlatformWrtcConnection, WrtcError>> create_peer_connection(WrtcConfig,
                                                                                         std::uint64_t peer_id,
                                                                                         WrtcEventHandler) {
  PlatformWrtcConnection connection;
  connection.peer_binding = std::make_shared<PeerBinding>(peer_id);
  co_return connection;
}

std::expected<std::size_t, std::string> send_channel_bytes(const WrtcCommandSender&, std::span<const std::uint8_t>,
                                                           std::uint64_t) {
  return std::unexpected(std::string(kWrtcChannelDisconnected));
}

asio::awaitable<std::expected<std::string, WrtcError>> create_offer(PlatformWrtcConnection) {
  co_return std::unexpected(WrtcError{"no offers here"});
}

asio::awaitable<std::optional<std::string>> create_answer(PlatformWrtcConnection) {
  co_return write_session_description({"answer", "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\n"});
}

asio::awaitable<bool> apply_local_description(PlatformWrtcConnection, std::string json) {
  co_return parse_session_description(json).has_value();
}

asio::awaitable<std::optional<std::string>> local_description_json(PlatformWrtcConnection connection) {
  co_return co_await create_answer(std::move(connection));
}

asio::awaitable<bool> set_remote_description_blocking(PlatformWrtcConnection, std::string json) {
  co_return !parse_session_description(json).has_value();
}

asio::awaitable<RemoteDescriptionOutcome> set_remote_description(PlatformWrtcConnection, std::string json) {
  co_return parse_session_description(json) ? RemoteDescriptionOutcome::Applied : RemoteDescriptionOutcome::Refused;
}

WrtcPeerConnectionState peer_connection_state(const PlatformWrtcConnection&) { return WrtcPeerConnectionState::New; }
WrtcSignalingState signaling_state(const PlatformWrtcConnection&) { return WrtcSignalingState::Stable; }

AsyncMutex& peer_connection_lock(const PlatformWrtcConnection&) {
  static AsyncMutex* const lock = new AsyncMutex;
  return *lock;
}

// ---- the signalling server and HTTP --------------------------------------------------

bool send_server_request(ServerRequest) { return false; }
bool send_server_request(WsClientState&, ServerRequest) { return false; }
boost::asio::awaitable<bool> connect_signalling() { co_return false; }
void set_peer_links(PeerLinks) {}
boost::asio::awaitable<void> refresh_device_pairings(App&) { co_return; }
// With no connection open no list can come: the real one returns at once too.
boost::asio::awaitable<void> await_device_list_since(App&, DateTime, std::chrono::steady_clock::duration) { co_return; }

asio::awaitable<std::expected<HttpStreamReply, NetworkError>> http_stream_request(HttpRequest, HttpBodyHandler,
                                                                                 HttpStreamLimits) {
  co_return std::unexpected(NetworkError{"no network here"});
}

}  // namespace quorvel
