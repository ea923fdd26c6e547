#include "app/manager/wrtc/llm_service.hpp"

#include <optional>
#include <utility>

namespace quorvel {

namespace {

// Sent directly: handing a message over never waits, and a task per piece
// could let a later piece overtake an earlier one or the answer.
void send_llm_reply_text(App& app, std::uint64_t peer_id, std::string text) {
  const PeerMessage notification{PeerMessage::Notification{
      PeerNotification{PeerNotification::LLMRealTimeSendMessage{ChatMessage{std::move(text), ChatRole::System}}}}};
  // An undeliverable piece is lost; the answer still carries the whole reply.
  (void)app.send_peer_message(peer_id, notification);
}

PeerResponse failure_answer() {
  return PeerResponse{PeerResponse::LLMSendMessage{ChatMessage{std::string(kLlmFailureReply), ChatRole::System}}};
}

}  // namespace

void send_llm_reply_start(App& app, std::uint64_t peer_id, std::string text) {
  send_llm_reply_text(app, peer_id, std::move(text));
}

void send_llm_reply_piece(App& app, std::uint64_t peer_id, std::string text) {
  send_llm_reply_text(app, peer_id, std::move(text));
}

void AppLlmReplyListener::on_llm_reply_started(const LlmChat&, std::string_view reply) {
  send_llm_reply_start(app_, peer_id_, std::string(reply));
}

void AppLlmReplyListener::on_llm_reply_piece(const LlmChat&, std::string_view, std::string piece) {
  send_llm_reply_piece(app_, peer_id_, std::move(piece));
}

void AppLlmReplyListener::on_llm_reply_finished(const LlmChat&, std::string_view) {}

TaskLimit& llm_chat_places() {
  static TaskLimit places(kConcurrentChats);
  return places;
}

boost::asio::awaitable<PeerResponse> serve_llm_send_message(LlmServerClient& client, App& app, std::uint64_t peer_id,
                                                            PeerRequest::LLMSendMessage request, PlaceAsker asker) {
  if (request.messages.empty()) co_return failure_answer();
  std::optional<TaskLimit::Place> place = co_await llm_chat_places().try_enter(asker, kPeerWaitBounds);
  if (!place) co_return failure_answer();
  AppLlmReplyListener listener(app, peer_id);
  LlmChat chat{{}, listener};
  // Each request is a conversation of its own: only the last message's text
  // is asked, whatever came before it.
  std::string text = std::move(request.messages.back().content);
  std::optional<ChatMessage> reply = co_await chat_with_local_llm(chat, std::move(text), client);
  if (!reply) co_return failure_answer();
  co_return PeerResponse{PeerResponse::LLMSendMessage{std::move(*reply)}};
}

boost::asio::awaitable<PeerResponse> serve_llm_send_message(App& app, std::uint64_t peer_id,
                                                            PeerRequest::LLMSendMessage request, PlaceAsker asker) {
  LlmServerClient& client = local_llm_client();
  co_return co_await serve_llm_send_message(client, app, peer_id, std::move(request), std::move(asker));
}

}  // namespace quorvel
