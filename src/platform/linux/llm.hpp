#pragma once
// The client of the language-model server on this machine: a chat request
// posted as JSON over plain HTTP, answered by a stream of JSON objects, one a
// line, that is handed over object by object while the model writes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/linux/network.hpp"
#include "platform/linux/runtime.hpp"

namespace quorvel {

struct LlmServerOptions {
  // An IP literal or host name, and the port.
  std::string host = "127.0.0.1";
  std::uint16_t port = 11434;
  // A server that does not take the connection by then is not there.
  std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(10);
  // A reply that sends nothing for this long ends there.
  std::chrono::steady_clock::duration silence_limit = std::chrono::seconds(120);
  // Chats beyond this many wait for a running one to end: each keeps the
  // model busy, and the model server answers them one after the other anyway.
  std::size_t max_chats = 2;
};

// How a chat's reply stream ended, once the server had answered.
enum class LlmStreamEnd : std::uint8_t {
  Complete = 0,
  // The object handler asked to stop.
  Stopped = 1,
  // The connection broke or the body was malformed.
  Broken = 2,
  // The server stayed silent for the silence limit.
  Silent = 3,
};

// Called with each reply object's text (one line of the body without its
// line break), in order of arrival; false ends the reading.
using LlmObjectHandler = std::function<bool(std::string_view object)>;

// Cuts a reply body into lines across the pieces it arrives in: a line may
// come split over several pieces, and one piece may hold several lines.
// Each line goes to the handler without its line break; blank lines are
// skipped. Not safe for concurrent use.
class LlmLineSplitter {
 public:
  // `on_object` must outlive the splitter.
  explicit LlmLineSplitter(const LlmObjectHandler& on_object);

  // False once the handler has asked to stop; the rest of the piece is left
  // unread then.
  bool add(std::string_view piece);
  // The body has ended: a last line without its line break still counts.
  void finish();

 private:
  bool hand_over(std::string_view line);

  const LlmObjectHandler& on_object_;
  std::string pending_;
};

// Safe for concurrent use by any number of tasks.
class LlmServerClient {
 public:
  explicit LlmServerClient(LlmServerOptions options);
  LlmServerClient(const LlmServerClient&) = delete;
  LlmServerClient& operator=(const LlmServerClient&) = delete;

  const LlmServerOptions& options() const { return options_; }

  // Waits for a free chat slot, then POSTs `body` to "/api/chat" with the
  // content type "application/json" and hands every reply object over as it
  // arrives, whatever the HTTP status. Blank lines are skipped, and a last
  // line without a line break counts once the body ends. A failure means the
  // request could not be made or no answer came; nothing was handed over
  // then. Must be awaited on the runtime.
  asio::awaitable<std::expected<LlmStreamEnd, NetworkError>> post_chat(std::string body, LlmObjectHandler on_object);

 private:
  asio::awaitable<void> take_slot();
  void give_slot_back();

  const LlmServerOptions options_;
  const std::string url_;
  std::mutex slots_mutex_;
  std::size_t free_slots_;
  // Each resumes one waiting chat, handing it the slot given back.
  std::deque<std::move_only_function<void()>> slot_waiters_;
};

}  // namespace quorvel
