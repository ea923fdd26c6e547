#pragma once
// The chat with the language model served on this machine, for another
// device.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"
#include "app/manager/wrtc/peer_message.hpp"

namespace quorvel {

// LLMSendMessage with the model's reply, or with the failure reply.
boost::asio::awaitable<PeerResponse> serve_llm_send_message(App& app, std::uint64_t peer_id,
                                                            PeerRequest::LLMSendMessage request);

}  // namespace quorvel
