#pragma once
// The SCTP transports of the WebRTC stack's data channels, with a send
// buffer bounded far below the stack's own 2 MB. Private to the stack's
// layer (the wrtc_*.cpp sources).

#include <memory>

#include <api/transport/sctp_transport_factory_interface.h>
#include <rtc_base/thread.h>

namespace quorvel {

// The transport's send buffer. The stack would let it hold 2 MB before the
// data channel reports any of it as buffered, and a message handed over
// waits behind all of it: a third of a second at a loopback channel's pace.
// Bounded this small, the transport reports itself full early, the data
// channel holds the rest (its buffered amount, which the command task keeps
// low), and the connection's sending order decides what goes next.
inline constexpr std::size_t kSctpSendBufferBytes = 32 * 1024;

// The stack's own transports (DcSctpTransport), made on `network`.
std::unique_ptr<webrtc::SctpTransportFactoryInterface> bounded_sctp_transports(rtc::Thread* network);

}  // namespace quorvel
