#include "platform/linux/llm.hpp"

#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace quorvel {

namespace {

std::string chat_url(const LlmServerOptions& options) {
  const bool ipv6 = options.host.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}/api/chat", ipv6 ? "[" : "", options.host, ipv6 ? "]" : "", options.port);
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

LlmLineSplitter::LlmLineSplitter(const LlmObjectHandler& on_object) : on_object_(on_object) {}

bool LlmLineSplitter::add(std::string_view piece) {
  while (!piece.empty()) {
    const auto newline = piece.find('\n');
    if (newline == std::string_view::npos) {
      pending_.append(piece);
      return true;
    }
    std::string_view line = piece.substr(0, newline);
    piece.remove_prefix(newline + 1);
    if (!pending_.empty()) {
      pending_.append(line);
      const std::string whole = std::exchange(pending_, std::string{});
      if (!hand_over(whole)) return false;
    } else if (!hand_over(line)) {
      return false;
    }
  }
  return true;
}

void LlmLineSplitter::finish() {
  if (!pending_.empty()) (void)hand_over(std::exchange(pending_, std::string{}));
}

bool LlmLineSplitter::hand_over(std::string_view line) { return is_blank(line) || on_object_(line); }

LlmServerClient::LlmServerClient(LlmServerOptions options)
    : options_(std::move(options)), url_(chat_url(options_)), free_slots_(options_.max_chats) {}

asio::awaitable<void> LlmServerClient::take_slot() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        auto resume = [handler = std::move(handler)]() mutable {
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, std::move(handler));
        };
        std::unique_lock lock(slots_mutex_);
        if (free_slots_ > 0) {
          --free_slots_;
          lock.unlock();
          resume();
          return;
        }
        slot_waiters_.emplace_back(std::move(resume));
      },
      asio::use_awaitable);
}

void LlmServerClient::give_slot_back() {
  std::unique_lock lock(slots_mutex_);
  if (slot_waiters_.empty()) {
    ++free_slots_;
    return;
  }
  // The slot passes straight to the longest waiter, so none is overtaken.
  auto next = std::move(slot_waiters_.front());
  slot_waiters_.pop_front();
  lock.unlock();
  next();
}

asio::awaitable<std::expected<LlmStreamEnd, NetworkError>> LlmServerClient::post_chat(std::string body,
                                                                                      LlmObjectHandler on_object) {
  co_await take_slot();
  struct SlotReturn {
    LlmServerClient* client;
    ~SlotReturn() { client->give_slot_back(); }
  } slot_return{this};

  HttpRequest request;
  request.url = url_;
  request.method = "POST";
  request.body = Bytes(body.begin(), body.end());
  request.headers = std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}};
  LlmLineSplitter lines(on_object);
  HttpBodyHandler on_piece = [&lines](std::string_view piece) { return lines.add(piece); };
  const HttpStreamLimits limits{options_.connect_limit, options_.silence_limit};
  auto reply = co_await http_stream_request(std::move(request), std::move(on_piece), limits);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->end == HttpBodyEnd::Stopped) co_return LlmStreamEnd::Stopped;
  // What came before the end of a broken or silent stream still counts, its
  // unfinished last line included: the reader refuses it if it is cut short.
  lines.finish();
  if (reply->end == HttpBodyEnd::Broken) co_return LlmStreamEnd::Broken;
  if (reply->end == HttpBodyEnd::Silent) co_return LlmStreamEnd::Silent;
  co_return LlmStreamEnd::Complete;
}

}  // namespace quorvel
