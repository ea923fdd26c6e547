#include "app/manager/wrtc/llm_service.hpp"

namespace quorvel {

// The chat is not offered yet: every request gets the failure reply.
boost::asio::awaitable<PeerResponse> serve_llm_send_message(App&, std::uint64_t, PeerRequest::LLMSendMessage) {
  co_return PeerResponse{
      PeerResponse::LLMSendMessage{ChatMessage{"[Error] LLM failed to make request!", ChatRole::System}}};
}

}  // namespace quorvel
