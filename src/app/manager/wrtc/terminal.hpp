#pragma once
// Remote terminal sessions that another device opens on this machine.

#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"
#include "app/manager/wrtc/peer_limits.hpp"
#include "app/manager/wrtc/peer_message.hpp"
#include "app/manager/wrtc/registry.hpp"

namespace quorvel {

// TerminalConnected or TerminalConnectionFailed.
boost::asio::awaitable<PeerResponse> serve_terminal_connect(App& app, WrtcManager& registry, std::uint64_t peer_id,
                                                            PeerRequest::TerminalConnect request, bool relayed);
// Opens a shell on a terminal of `cols` by `rows` for the device `peer_id`
// and stores its session under id 0 in the device's connection record,
// replacing (and hanging up, before the new one starts) any session there: TerminalConnected with
// session id 0, or TerminalConnectionFailed. Checks nothing about who asks.
boost::asio::awaitable<PeerResponse> start_shell_session(App& app, WrtcManager& registry, std::uint16_t cols,
                                                         std::uint16_t rows, std::uint64_t peer_id);
// TerminalInput, with an error text when the input could not be taken.
boost::asio::awaitable<PeerResponse> serve_terminal_input(App& app, WrtcManager& registry, std::uint64_t peer_id,
                                                          PeerRequest::TerminalInput request, bool relayed);

// Answered with no error; the terminal keeps the size it was opened with.
PeerResponse serve_terminal_resize(const PeerRequest::TerminalResize& request);

// Sessions that hold a place among the kMaxLiveTerminalSessions: not ended,
// and with a shell, output reader, exit watcher or output forwarding still
// running.
std::size_t live_terminal_session_count();

// Ends the sessions of every connected device that the account's device list
// no longer names: a device that has left the account keeps no shell here.
void end_terminal_sessions_of_unlisted_devices(const App& app, WrtcManager& registry);

}  // namespace quorvel
