#pragma once
// The chat with the language model served on this machine, for another
// device, which sees the reply grow as notifications before the answer.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"
#include "app/manager/wrtc/llm_chat.hpp"
#include "app/manager/wrtc/peer_limits.hpp"
#include "app/manager/wrtc/peer_message.hpp"
#include "app/manager/wrtc/task_limit.hpp"

namespace quorvel {

inline constexpr std::string_view kLlmFailureReply = "[Error] LLM failed to make request!";

// LLMSendMessage with the model's reply, or with the failure reply: also for
// a chat that found too many waiting before it, waited too long for its turn
// or is no longer wanted when its turn comes (`asker`).
boost::asio::awaitable<PeerResponse> serve_llm_send_message(App& app, std::uint64_t peer_id,
                                                            PeerRequest::LLMSendMessage request,
                                                            PlaceAsker asker = {});
// The same, through `client`.
boost::asio::awaitable<PeerResponse> serve_llm_send_message(LlmServerClient& client, App& app, std::uint64_t peer_id,
                                                            PeerRequest::LLMSendMessage request,
                                                            PlaceAsker asker = {});

// The chats that reach the model server at once, process-wide.
TaskLimit& llm_chat_places();

// Hand one piece of a reply to the device as an LLMRealTimeSendMessage
// notification with the role "system", without waiting for it to travel.
void send_llm_reply_start(App& app, std::uint64_t peer_id, std::string text);
void send_llm_reply_piece(App& app, std::uint64_t peer_id, std::string text);

// The App as the listener of one device's chat: every non-empty piece goes
// to that device at once, so the notifications leave in the order of the
// pieces and all before the answer.
class AppLlmReplyListener final : public LlmReplyListener {
 public:
  AppLlmReplyListener(App& app, std::uint64_t peer_id) : app_(app), peer_id_(peer_id) {}

  void on_llm_reply_started(const LlmChat& chat, std::string_view reply) override;
  void on_llm_reply_piece(const LlmChat& chat, std::string_view reply, std::string piece) override;
  void on_llm_reply_finished(const LlmChat& chat, std::string_view reply) override;

 private:
  App& app_;
  const std::uint64_t peer_id_;
};

}  // namespace quorvel
