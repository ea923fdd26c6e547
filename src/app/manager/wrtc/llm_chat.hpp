#pragma once
// One conversation with the language model on this machine: the request
// body, the reading of the streamed reply objects, and the listener that
// sees the reply grow.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/manager/wrtc/peer_message.hpp"
#include "platform/linux/llm.hpp"

namespace quorvel {

inline constexpr std::string_view kLlmModel = "qwen3:0.6b";
// Sent as a JSON string, as the model server takes it.
inline constexpr std::string_view kLlmKeepAlive = "30";

class LlmReplyListener;

struct LlmChat {
  // Oldest first; every chat call adds the user's message and the reply.
  std::vector<ChatMessage> history;
  // Kept alive by whoever makes the chat, for as long as the chat.
  LlmReplyListener& listener;
};

// Receives a reply while it grows. Called on the chat's own task between
// reads of the reply, in this order: at most one `on_llm_reply_started`, any
// number of `on_llm_reply_piece`, one `on_llm_reply_finished`. None may wait.
class LlmReplyListener {
 public:
  // The first non-empty piece has arrived; `reply` is that piece.
  virtual void on_llm_reply_started(const LlmChat& chat, std::string_view reply) = 0;
  // A later non-empty piece: `reply` already ends with it.
  virtual void on_llm_reply_piece(const LlmChat& chat, std::string_view reply, std::string piece) = 0;
  // The reply has ended; `reply` is all of it, possibly empty.
  virtual void on_llm_reply_finished(const LlmChat& chat, std::string_view reply) = 0;

 protected:
  ~LlmReplyListener() = default;
};

// "user", "system", "assistant" and "tool", and back.
std::string_view llm_role_text(ChatRole role);
std::optional<ChatRole> llm_role_from_text(std::string_view text);

// The compact JSON body of a chat request carrying the whole history.
std::string llm_chat_request_body(const std::vector<ChatMessage>& history);

// One object of the reply stream: its message, when it has one, and whether
// it is the last.
struct LlmReplyObject {
  std::optional<ChatMessage> message;
  bool done = false;
};

// None for text that is no JSON object, lacks "model", "created_at" (a date
// and time) or "done", holds a value of the wrong type, or names an unknown
// role.
std::optional<LlmReplyObject> decode_llm_reply_object(std::string_view text);

// Reads the reply objects of one chat as they arrive, line by line, telling
// the chat's listener as the reply grows. The reply takes the content of
// every object that has a message and is not the last; its role is that of
// the last such message, "system" when none came.
class LlmReplyReader {
 public:
  explicit LlmReplyReader(LlmChat& chat) : chat_(chat) {}

  // False, and nothing told, for a line that is no reply object: the
  // reading ends there.
  bool add(std::string_view line);
  // Tells the listener the reply has ended and appends it to the history;
  // returns that entry.
  const ChatMessage& finish();

 private:
  LlmChat& chat_;
  std::string reply_;
  ChatRole role_ = ChatRole::System;
};

// The process's client of the configured model server: made by the first
// chat, shared by all, kept until the process exits.
LlmServerClient& local_llm_client();

// Sends `text` as the user's next message and reads the reply, telling the
// chat's listener as it grows. None, with no listener call, when the request
// could not be made at all; otherwise the reply as far as it could be read,
// also appended to the history. The role is that of the last message used,
// "system" when none was.
boost::asio::awaitable<std::optional<ChatMessage>> chat_with_local_llm(LlmChat& chat, std::string text,
                                                                       LlmServerClient& client);
boost::asio::awaitable<std::optional<ChatMessage>> chat_with_local_llm(LlmChat& chat, std::string text);

}  // namespace quorvel
