#include "app/manager/wrtc/llm_chat.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "encoding/date_time.hpp"

namespace quorvel {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 4> kRoleTexts{"user", "system", "assistant", "tool"};

const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool null_or_array(const Json* value) { return value == nullptr || value->is_null() || value->is_array(); }

}  // namespace

std::string_view llm_role_text(ChatRole role) { return kRoleTexts.at(static_cast<std::size_t>(role)); }

std::optional<ChatRole> llm_role_from_text(std::string_view text) {
  for (std::size_t code = 0; code < kRoleTexts.size(); ++code) {
    if (kRoleTexts[code] == text) return static_cast<ChatRole>(code);
  }
  return std::nullopt;
}

std::string llm_chat_request_body(const std::vector<ChatMessage>& history) {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const ChatMessage& message : history) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["role"] = llm_role_text(message.role);
    entry["content"] = message.content;
    entry["images"] = nullptr;
    entry["tool_calls"] = nullptr;
    messages.push_back(std::move(entry));
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = kLlmModel;
  body["messages"] = std::move(messages);
  body["format"] = nullptr;
  body["options"] = nullptr;
  body["stream"] = true;
  body["keep_alive"] = kLlmKeepAlive;
  body["tools"] = nullptr;
  // Peer text is checked UTF-8 already; a stray bad byte must not end the
  // chat with an exception, so it becomes U+FFFD.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<LlmReplyObject> decode_llm_reply_object(std::string_view text) {
  Json object = Json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const Json* model = member(object, "model");
  const Json* created_at = member(object, "created_at");
  const Json* done = member(object, "done");
  if (model == nullptr || !model->is_string()) return std::nullopt;
  if (created_at == nullptr || !created_at->is_string()) return std::nullopt;
  if (!parse_rfc3339(created_at->get_ref<const std::string&>())) return std::nullopt;
  if (done == nullptr || !done->is_boolean()) return std::nullopt;
  LlmReplyObject reply;
  reply.done = done->get<bool>();
  if (const Json* message = member(object, "message")) {
    if (!message->is_object()) return std::nullopt;
    const Json* role = member(*message, "role");
    const Json* content = member(*message, "content");
    if (role == nullptr || !role->is_string() || content == nullptr || !content->is_string()) return std::nullopt;
    if (!null_or_array(member(*message, "images")) || !null_or_array(member(*message, "tool_calls"))) {
      return std::nullopt;
    }
    auto code = llm_role_from_text(role->get_ref<const std::string&>());
    if (!code) return std::nullopt;
    reply.message = ChatMessage{content->get<std::string>(), *code};
  }
  return reply;
}

bool LlmReplyReader::add(std::string_view line) {
  std::optional<LlmReplyObject> object = decode_llm_reply_object(line);
  if (!object) return false;
  if (!object->message || object->done) return true;
  role_ = object->message->role;
  const std::string& content = object->message->content;
  if (content.empty()) return true;
  const bool first = reply_.empty();
  reply_ += content;
  if (first) {
    chat_.listener.on_llm_reply_started(chat_, reply_);
  } else {
    chat_.listener.on_llm_reply_piece(chat_, reply_, content);
  }
  return true;
}

const ChatMessage& LlmReplyReader::finish() {
  chat_.listener.on_llm_reply_finished(chat_, reply_);
  chat_.history.push_back(ChatMessage{std::move(reply_), role_});
  return chat_.history.back();
}

LlmServerClient& local_llm_client() {
  // Never destroyed: chats may still wait on it while the process ends.
  static LlmServerClient* const client = [] {
    const ServerAddress address = llm_server_address();
    LlmServerOptions options;
    options.host = address.host;
    options.port = address.port;
    return new LlmServerClient(std::move(options));
  }();
  return *client;
}

boost::asio::awaitable<std::optional<ChatMessage>> chat_with_local_llm(LlmChat& chat, std::string text,
                                                                       LlmServerClient& client) {
  chat.history.push_back(ChatMessage{std::move(text), ChatRole::User});
  std::string body = llm_chat_request_body(chat.history);
  LlmReplyReader reader(chat);
  LlmObjectHandler on_object = [&reader](std::string_view line) { return reader.add(line); };
  auto streamed = co_await client.post_chat(std::move(body), std::move(on_object));
  if (!streamed) co_return std::nullopt;
  co_return reader.finish();
}

boost::asio::awaitable<std::optional<ChatMessage>> chat_with_local_llm(LlmChat& chat, std::string text) {
  LlmServerClient& client = local_llm_client();
  co_return co_await chat_with_local_llm(chat, std::move(text), client);
}

}  // namespace quorvel
