#pragma once
// A scripted stand-in for the language-model server: plain HTTP on
// 127.0.0.1 at an ephemeral port, each connection served on a thread of its
// own by the test's handler, every request recorded as it came.

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace quorvel::testing_support {

struct RecordedRequest {
  // The request line and headers, without the blank line.
  std::string head;
  std::string body;

  // The value of header `name` (case-insensitive), or empty.
  std::string header(std::string_view name) const {
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos && start + 2 < head.size()) {
      start += 2;
      std::size_t end = head.find("\r\n", start);
      std::string_view line(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
      auto colon = line.find(':');
      if (colon != std::string_view::npos && colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
      start = end;
    }
    return {};
  }
};

class FakeConnection {
 public:
  explicit FakeConnection(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    // No handler may hang a test for ever.
    timeval limit{10, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  // Reads one request: its head, then as many body bytes as it announces.
  bool read_request(RecordedRequest& request) {
    std::string data;
    char buffer[4096];
    boost::system::error_code error;
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      std::size_t got = socket_.read_some(boost::asio::buffer(buffer), error);
      if (error) return false;
      data.append(buffer, got);
    }
    request.head = data.substr(0, head_end);
    request.body = data.substr(head_end + 4);
    std::size_t length = std::stoul("0" + request.header("content-length"));
    while (request.body.size() < length) {
      std::size_t got = socket_.read_some(boost::asio::buffer(buffer), error);
      if (error) return false;
      request.body.append(buffer, got);
    }
    return true;
  }

  void send(std::string_view bytes) {
    boost::system::error_code error;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), error);
  }
  void pause(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }
  // Sends nothing more until the client goes away (or ten seconds pass).
  void wait_for_client_to_leave() {
    char buffer[256];
    boost::system::error_code error;
    while (!error) socket_.read_some(boost::asio::buffer(buffer), error);
  }
  // Ends the connection at once.
  void cut() {
    boost::system::error_code error;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    socket_.close(error);
  }

 private:
  boost::asio::ip::tcp::socket socket_;
};

class FakeModelServer {
 public:
  // Runs for each connection once its request has been read and recorded;
  // the connection closes when it returns.
  using Handler = std::function<void(FakeConnection&, const RecordedRequest&)>;

  explicit FakeModelServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept_loop(); });
  }

  ~FakeModelServer() {
    stopping_ = true;
    // Wakes the blocking accept with a connection of our own.
    boost::system::error_code error;
    boost::asio::ip::tcp::socket waker(io_);
    waker.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, error);
    accepting_.join();
    std::vector<std::thread> serving;
    {
      std::lock_guard lock(mutex_);
      serving.swap(serving_);
    }
    for (auto& thread : serving) thread.join();
  }

  std::uint16_t port() const { return port_; }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t connection_count() const { return connections_; }
  // The most connections served at the same moment.
  std::size_t most_at_once() const { return most_at_once_; }
  std::size_t active() const { return active_; }

 private:
  void accept_loop() {
    while (true) {
      boost::system::error_code error;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, error);
      if (stopping_) return;
      if (error) continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      serving_.emplace_back([this, socket = std::move(socket)]() mutable { serve(std::move(socket)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    std::size_t now = ++active_;
    std::size_t seen = most_at_once_;
    while (now > seen && !most_at_once_.compare_exchange_weak(seen, now)) {
    }
    FakeConnection connection(std::move(socket));
    RecordedRequest request;
    if (connection.read_request(request)) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      handler_(connection, request);
    }
    // Counted out before the client can see the end: a client that starts
    // its next chat once this one has ended must not be seen beside it.
    --active_;
    connection.cut();
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
  mutable std::mutex mutex_;
  std::vector<std::thread> serving_;
  std::vector<RecordedRequest> requests_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> active_{0};
  std::atomic<std::size_t> most_at_once_{0};
};

// ---- pieces of answers ----------------------------------------------------------

// The head of a body that ends when the connection closes.
inline std::string stream_head(int status = 200, std::string_view reason = "OK") {
  return fmt::format("HTTP/1.1 {} {}\r\ncontent-type: application/x-ndjson\r\nconnection: close\r\n\r\n", status,
                     reason);
}

inline std::string chunked_head() {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/x-ndjson\r\ntransfer-encoding: chunked\r\n\r\n";
}

inline std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// One reply object as the model server writes it, with its line break.
inline std::string reply_line(std::string_view content, bool done = false, std::string_view role = "assistant") {
  return fmt::format(
      R"({{"model":"qwen3:0.6b","created_at":"2026-12-16T15:04:21.123456789Z","message":{{"role":"{}","content":"{}"}},"done":{}}})"
      "\n",
      role, content, done ? "true" : "false");
}

}  // namespace quorvel::testing_support
