// The stack's API object: its three threads and its factory of peer
// connections, for data channels only.

#include <netinet/in.h>

#include <memory>
#include <utility>
#include <vector>

#include <api/peer_connection_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <rtc_base/logging.h>
#include <rtc_base/network.h>
#include <rtc_base/thread.h>

#include "platform/linux/wrtc_internal.hpp"
#include "platform/linux/wrtc_sctp.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {

namespace {

using detail::WrtcApi;

// Offers the loopback interface alone, so that a test build never touches
// another interface of the machine, whatever the operating system lists.
class LoopbackNetworkManager final : public rtc::NetworkManagerBase {
 public:
  void StartUpdating() override {
    if (updating_++ == 0 && !listed_) {
      std::vector<std::unique_ptr<rtc::Network>> list;
      auto lo = std::make_unique<rtc::Network>("lo", "lo", rtc::IPAddress(INADDR_LOOPBACK), 8,
                                               rtc::ADAPTER_TYPE_LOOPBACK);
      lo->AddIP(rtc::IPAddress(INADDR_LOOPBACK));
      list.push_back(std::move(lo));
      bool changed = false;
      MergeNetworkList(std::move(list), &changed);
      listed_ = true;
    }
    // Callers expect the first list to be announced after this call returns.
    rtc::Thread::Current()->PostTask([this] { SignalNetworksChanged(); });
  }
  void StopUpdating() override {
    if (updating_ > 0) --updating_;
  }

 private:
  int updating_ = 0;
  bool listed_ = false;
};


// Data channels only: no media engine, no codecs, no audio device. The
// stack's log would otherwise go to standard error.
WrtcApi* build_wrtc_api(WrtcInterfaces interfaces) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  rtc::LogMessage::SetLogToStderr(false);
  auto api = std::make_unique<WrtcApi>();
  api->network = rtc::Thread::CreateWithSocketServer();
  api->worker = rtc::Thread::Create();
  api->signaling = rtc::Thread::Create();
  api->network->SetName("wrtc-network", nullptr);
  api->worker->SetName("wrtc-worker", nullptr);
  api->signaling->SetName("wrtc-signaling", nullptr);
  if (!api->network->Start() || !api->worker->Start() || !api->signaling->Start()) {
    fatal("failed to register interceptors");
  }
  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = api->network.get();
  deps.worker_thread = api->worker.get();
  deps.signaling_thread = api->signaling.get();
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  deps.sctp_factory = bounded_sctp_transports(api->network.get());
  if (interfaces == WrtcInterfaces::LoopbackOnly) {
    deps.network_manager = std::make_unique<LoopbackNetworkManager>();
  }
  api->factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!api->factory) fatal("failed to register interceptors");
  if (interfaces == WrtcInterfaces::LoopbackOnly) {
    webrtc::PeerConnectionFactoryInterface::Options options;
    // The stack ignores loopback networks by default.
    options.network_ignore_mask = 0;
    api->factory->SetOptions(options);
  }
  return api.release();
}

}  // namespace

namespace detail {

WrtcApi& wrtc_api(WrtcInterfaces interfaces) {
  if (interfaces == WrtcInterfaces::LoopbackOnly) {
    static WrtcApi* const loopback = build_wrtc_api(WrtcInterfaces::LoopbackOnly);
    return *loopback;
  }
  static WrtcApi* const all = build_wrtc_api(WrtcInterfaces::All);
  return *all;
}

}  // namespace detail

}  // namespace quorvel
