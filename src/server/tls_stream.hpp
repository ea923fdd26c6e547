// The server's side of a TLS connection over a Beast TCP stream, holding no
// buffer while the connection is idle.
//
// Asio's SSL stream keeps four 17 KiB buffers for as long as a connection
// lives (its own input and output buffers and the two halves of the BIO pair
// between it and OpenSSL), whatever the connection does. Here OpenSSL reads
// and writes through a BIO of our own: ciphertext that came in is handed over
// from the buffer it was read into, and what OpenSSL writes is queued and
// written to the socket, each buffer given back once it is empty. A read that
// waits for a quiet peer waits in a small buffer inside the stream; a large
// one is taken only when the kernel already holds that many bytes. OpenSSL's
// own record buffers are released while idle by SSL_MODE_RELEASE_BUFFERS (set
// on the context).
//
// Every transfer goes through the TCP stream, so its expiry (expires_after)
// bounds the handshake, the reads and the writes as it did before. At most
// one read and one write of the TCP stream are in flight: a read of this
// stream, a write of it, and what OpenSSL has to send of itself (a key update
// answered, an alert) share them. Not thread-safe: one strand, like every
// Asio stream.

#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace quorvel::server {

namespace tls_detail {

// What runs once with the outcome of a wait.
using Waiter = std::move_only_function<void(boost::system::error_code)>;

// What one step of an operation needs next.
enum class Next {
  Done,          // complete with `error` and `bytes`
  ReadSocket,    // wait for ciphertext, then take the step again
  AwaitFlushed,  // complete with `bytes` once what was made is written
};

struct Step {
  Next next = Next::Done;
  std::size_t bytes = 0;
  boost::system::error_code error;
};

// The state of one connection, shared with the operations in flight on it,
// so that it outlives a stream destroyed while they finish.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(boost::beast::tcp_stream tcp, boost::asio::ssl::context& context);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  boost::beast::tcp_stream tcp;

  Step handshake_step();
  Step read_step(boost::asio::mutable_buffer buffer);
  Step write_step(boost::asio::const_buffer buffer);
  Step shutdown_step();

  // Runs `then` once more ciphertext has come in, the socket has ended
  // (OpenSSL then sees the end), or with the socket's error. Never at once.
  void when_readable(Waiter then);
  // Runs `then` once everything OpenSSL has made so far is written, with
  // the socket's error if a write failed. Never at once.
  void when_flushed(Waiter then);

  // Bytes in buffers of this stream's own (beside its small read buffer).
  std::size_t buffered_bytes() const;

  // Called by the BIO.
  int take_input(char* data, int size);
  void queue_output(const char* data, int size);

 private:
  void start_read();
  void read_done(boost::system::error_code error, std::size_t bytes);
  // Starts writing what is queued, unless a write is in flight.
  void flush();
  void write_done(boost::system::error_code error);
  // Runs `then` with `error` from the loop, never inside the caller.
  void later(Waiter then, boost::system::error_code error);
  boost::system::error_code error_of(int result);

  SSL* ssl_ = nullptr;
  // Ciphertext read and not yet taken by OpenSSL: `input_` points into
  // `small_` or `large_`.
  std::array<std::uint8_t, 512> small_{};
  std::vector<std::uint8_t> large_;
  const std::uint8_t* input_ = nullptr;
  std::size_t input_size_ = 0;
  bool reading_ = false;
  bool input_ended_ = false;
  boost::system::error_code read_error_;
  std::vector<Waiter> read_waiters_;
  // Ciphertext made and not yet written; `sending_` is in flight.
  std::vector<std::uint8_t> output_;
  std::vector<std::uint8_t> sending_;
  bool writing_ = false;
  boost::system::error_code write_error_;
  std::vector<Waiter> flush_waiters_;
};

// Drives one operation: a step, then a wait, then the step again, until it
// is done. Its end never runs inside the call that started it. A transfer
// ends with its error and byte count, the handshake and the shutdown with
// their error alone.
template <class StepFn, bool WithBytes>
class Operation {
 public:
  Operation(std::shared_ptr<Core> core, StepFn step) : core_(std::move(core)), step_(std::move(step)) {}

  template <class Self>
  void operator()(Self& self, boost::system::error_code error = {}) {
    if (state_ == State::Finishing) {
      complete(self, result_);
      return;
    }
    const bool first = state_ == State::Starting;
    state_ = State::Running;
    if (error) {
      finish(self, first, Step{Next::Done, 0, error});
      return;
    }
    if (flushed_) {
      finish(self, first, Step{Next::Done, result_.bytes, {}});
      return;
    }
    const Step step = step_(*core_);
    switch (step.next) {
      case Next::Done:
        finish(self, first, step);
        return;
      case Next::ReadSocket: {
        Core& core = *core_;
        core.when_readable(std::move(self));
        return;
      }
      case Next::AwaitFlushed: {
        flushed_ = true;
        result_.bytes = step.bytes;
        Core& core = *core_;
        core.when_flushed(std::move(self));
        return;
      }
    }
  }

 private:
  enum class State { Starting, Running, Finishing };
  template <class Self>
  static void complete(Self& self, const Step& step) {
    if constexpr (WithBytes) {
      self.complete(step.error, step.bytes);
    } else {
      self.complete(step.error);
    }
  }
  template <class Self>
  void finish(Self& self, bool first, const Step& step) {
    if (!first) {
      complete(self, step);
      return;
    }
    state_ = State::Finishing;
    result_ = step;
    auto executor = core_->tcp.get_executor();
    boost::asio::post(executor, std::move(self));
  }

  std::shared_ptr<Core> core_;
  StepFn step_;
  State state_ = State::Starting;
  bool flushed_ = false;
  Step result_;
};

// The first buffer of a sequence that is not empty (or an empty one): a
// transfer moves at most that one, as Asio's own SSL stream does.
template <class Buffer, class Buffers>
Buffer first_of(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
    Buffer buffer(*it);
    if (buffer.size() > 0) return buffer;
  }
  return {};
}

}  // namespace tls_detail

class TlsStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using lowest_layer_type = boost::beast::tcp_stream;
  using executor_type = boost::beast::tcp_stream::executor_type;

  // The server's side, over an accepted connection.
  TlsStream(boost::beast::tcp_stream tcp, boost::asio::ssl::context& context);
  TlsStream(TlsStream&& other) noexcept = default;
  TlsStream& operator=(TlsStream&& other) noexcept;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  // Closes the socket: what is in flight ends with operation_aborted.
  ~TlsStream();

  executor_type get_executor() noexcept { return core_->tcp.get_executor(); }
  next_layer_type& next_layer() { return core_->tcp; }
  const next_layer_type& next_layer() const { return core_->tcp; }

  // Bytes held in buffers of the stream's own: none once it is idle.
  std::size_t buffered_bytes() const { return core_->buffered_bytes(); }

  template <class Token>
  auto async_handshake(Token&& token) {
    return run<false>([](tls_detail::Core& core) { return core.handshake_step(); }, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const boost::asio::mutable_buffer buffer = tls_detail::first_of<boost::asio::mutable_buffer>(buffers);
    return run<true>([buffer](tls_detail::Core& core) { return core.read_step(buffer); },
                     std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const boost::asio::const_buffer buffer = tls_detail::first_of<boost::asio::const_buffer>(buffers);
    return run<true>([buffer](tls_detail::Core& core) { return core.write_step(buffer); },
                     std::forward<Token>(token));
  }

  // Sends the close_notify and waits for the peer's, as Asio's stream does.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run<false>([](tls_detail::Core& core) { return core.shutdown_step(); }, std::forward<Token>(token));
  }

 private:
  template <bool WithBytes, class StepFn, class Token>
  auto run(StepFn step, Token&& token) {
    using Signature = std::conditional_t<WithBytes, void(boost::system::error_code, std::size_t),
                                         void(boost::system::error_code)>;
    return boost::asio::async_compose<Token, Signature>(
        tls_detail::Operation<StepFn, WithBytes>(core_, std::move(step)), token, core_->tcp);
  }

  std::shared_ptr<tls_detail::Core> core_;
};

// The WebSocket stream's closing of its transport: the close_notify, then
// the TCP stream's own teardown. (The server has no synchronous one.)
namespace tls_detail {

struct TeardownOp {
  TlsStream& stream;
  boost::beast::role_type role;
  int stage = 0;
  boost::system::error_code shutdown_error{};

  template <class Self>
  void operator()(Self& self, boost::system::error_code error = {}, std::size_t = 0) {
    switch (stage) {
      case 0:
        stage = 1;
        stream.async_shutdown(std::move(self));
        return;
      case 1: {
        stage = 2;
        shutdown_error = error;
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_layer(), std::move(self));
        return;
      }
      default:
        self.complete(shutdown_error ? shutdown_error : error);
    }
  }
};

}  // namespace tls_detail

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::system::error_code)>(tls_detail::TeardownOp{stream, role}, handler,
                                                                        stream);
}

}  // namespace quorvel::server
