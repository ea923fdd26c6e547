// Compiled apart, without NDEBUG (see CMakeLists.txt): it alone makes an
// object of a class of the stack, whose layout the packaged library fixed
// with its assertions on.
#include "platform/linux/wrtc_sctp.hpp"

#include <utility>

#include <media/sctp/dcsctp_transport.h>
#include <net/dcsctp/public/dcsctp_socket_factory.h>
#include <system_wrappers/include/clock.h>

namespace quorvel {

namespace {

class BoundedSendBufferSockets final : public dcsctp::DcSctpSocketFactory {
 public:
  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view log_prefix,
                                                        dcsctp::DcSctpSocketCallbacks& callbacks,
                                                        std::unique_ptr<dcsctp::PacketObserver> packet_observer,
                                                        const dcsctp::DcSctpOptions& options) override {
    dcsctp::DcSctpOptions bounded = options;
    bounded.max_send_buffer_size = kSctpSendBufferBytes;
    bounded.total_buffered_amount_low_threshold = kSctpSendBufferBytes / 2;
    return dcsctp::DcSctpSocketFactory::Create(log_prefix, callbacks, std::move(packet_observer), bounded);
  }
};

class SctpTransports final : public webrtc::SctpTransportFactoryInterface {
 public:
  explicit SctpTransports(rtc::Thread* network) : network_(network) {}
  std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(
      rtc::PacketTransportInternal* transport) override {
    return std::make_unique<webrtc::DcSctpTransport>(network_, transport, webrtc::Clock::GetRealTimeClock(),
                                                     std::make_unique<BoundedSendBufferSockets>());
  }

 private:
  rtc::Thread* network_;
};

}  // namespace

std::unique_ptr<webrtc::SctpTransportFactoryInterface> bounded_sctp_transports(rtc::Thread* network) {
  return std::make_unique<SctpTransports>(network);
}

}  // namespace quorvel
