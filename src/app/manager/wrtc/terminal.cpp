#include "app/manager/wrtc/terminal.hpp"

namespace quorvel {

// Terminal sessions are not offered yet.
boost::asio::awaitable<PeerResponse> serve_terminal_connect(App&, WrtcManager&, std::uint64_t,
                                                            PeerRequest::TerminalConnect, bool) {
  co_return PeerResponse{PeerResponse::TerminalConnectionFailed{"Failed to connect to terminal: not supported"}};
}

boost::asio::awaitable<PeerResponse> serve_terminal_input(App&, WrtcManager&, std::uint64_t,
                                                          PeerRequest::TerminalInput, bool) {
  co_return PeerResponse{PeerResponse::TerminalInput{"No existing ShellSession with the id provided found"}};
}

}  // namespace quorvel
