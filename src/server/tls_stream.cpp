#include "server/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

namespace quorvel::server {

namespace asio = boost::asio;

namespace {

// Plaintext encrypted by one write of the stream: four full records.
constexpr std::size_t kPlainBytesPerWrite = 64 * 1024;
// The largest buffer a read takes when the kernel already holds more than
// the small one would: a few records at once.
constexpr std::size_t kLargeReadBytes = 64 * 1024;
constexpr std::size_t kLeastLargeReadBytes = 4 * 1024;

int bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  static_cast<tls_detail::Core*>(BIO_get_data(bio))->queue_output(data, size);
  return size;
}

int bio_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const int taken = static_cast<tls_detail::Core*>(BIO_get_data(bio))->take_input(data, size);
  if (taken < 0) BIO_set_retry_read(bio);
  return taken;
}

long bio_ctrl(BIO*, int command, long, void*) {
  // Writes are queued at once: a flush has nothing to wait for.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO* bio) { return bio != nullptr ? 1 : 0; }

BIO_METHOD* bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvel tls stream");
    if (made == nullptr || BIO_meth_set_write(made, bio_write) != 1 || BIO_meth_set_read(made, bio_read) != 1 ||
        BIO_meth_set_ctrl(made, bio_ctrl) != 1 || BIO_meth_set_create(made, bio_create) != 1 ||
        BIO_meth_set_destroy(made, bio_destroy) != 1) {
      throw std::runtime_error("cannot make the TLS stream's BIO method");
    }
    return made;
  }();
  return method;
}

boost::system::error_code openssl_error(unsigned long code) {
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

}  // namespace

namespace tls_detail {

Core::Core(boost::beast::tcp_stream stream, asio::ssl::context& context) : tcp(std::move(stream)) {
  ERR_clear_error();
  ssl_ = SSL_new(context.native_handle());
  BIO* bio = ssl_ != nullptr ? BIO_new(bio_method()) : nullptr;
  if (bio == nullptr) {
    const auto error = openssl_error(ERR_get_error());
    if (ssl_ != nullptr) SSL_free(ssl_);
    throw boost::system::system_error(error, "starting TLS");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
}

Core::~Core() { SSL_free(ssl_); }

boost::system::error_code Core::error_of(int result) {
  const int kind = SSL_get_error(ssl_, result);
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) {
    if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
    return openssl_error(code);
  }
  if (read_error_) return read_error_;
  if (write_error_) return write_error_;
  return asio::ssl::error::stream_truncated;
}

Step Core::handshake_step() {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  flush();
  if (result == 1) return {Next::AwaitFlushed, 0, {}};
  if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) return {Next::ReadSocket, 0, {}};
  return {Next::Done, 0, error_of(result)};
}

Step Core::read_step(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) return {Next::Done, 0, {}};
  auto* const data = static_cast<std::uint8_t*>(buffer.data());
  std::size_t total = 0;
  Step step{Next::Done, 0, {}};
  while (total < buffer.size()) {
    ERR_clear_error();
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl_, data + total, buffer.size() - total, &got);
    if (result == 1) {
      total += got;
      continue;
    }
    // What was read is handed over first; an error comes with the next read.
    if (total > 0) {
      ERR_clear_error();
      break;
    }
    if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) {
      step.next = Next::ReadSocket;
    } else {
      step.error = error_of(result);
    }
    break;
  }
  // OpenSSL may have answered something of its own (a key update).
  flush();
  step.bytes = total;
  return step;
}

Step Core::write_step(asio::const_buffer buffer) {
  if (write_error_) return {Next::Done, 0, write_error_};
  if (buffer.size() == 0) return {Next::Done, 0, {}};
  const std::size_t plain = std::min(buffer.size(), kPlainBytesPerWrite);
  // Each record adds its header, tag and padding: room for all at once.
  output_.reserve(output_.size() + plain + (plain / 16384 + 1) * 64);
  ERR_clear_error();
  std::size_t written = 0;
  const int result = SSL_write_ex(ssl_, buffer.data(), plain, &written);
  flush();
  if (result == 1) return {Next::AwaitFlushed, written, {}};
  if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) return {Next::ReadSocket, 0, {}};
  return {Next::Done, 0, error_of(result)};
}

Step Core::shutdown_step() {
  ERR_clear_error();
  int result = SSL_shutdown(ssl_);
  // Sent ours: now the peer's.
  if (result == 0) {
    ERR_clear_error();
    result = SSL_shutdown(ssl_);
  }
  flush();
  if (result == 1) return {Next::AwaitFlushed, 0, {}};
  if (result == 0 || SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) return {Next::ReadSocket, 0, {}};
  return {Next::Done, 0, error_of(result)};
}

int Core::take_input(char* data, int size) {
  if (input_size_ > 0) {
    const std::size_t taken = std::min(input_size_, static_cast<std::size_t>(std::max(size, 0)));
    std::memcpy(data, input_, taken);
    input_ += taken;
    input_size_ -= taken;
    return static_cast<int>(taken);
  }
  return input_ended_ ? 0 : -1;
}

void Core::queue_output(const char* data, int size) {
  if (size <= 0) return;
  output_.insert(output_.end(), data, data + size);
}

void Core::when_readable(Waiter then) {
  if (input_size_ > 0) {
    // Input is there to take (another operation's wait brought it).
    later(std::move(then), {});
    return;
  }
  if (read_error_ || input_ended_) {
    later(std::move(then), read_error_ ? read_error_ : asio::error::eof);
    return;
  }
  read_waiters_.push_back(std::move(then));
  if (!reading_) start_read();
}

void Core::start_read() {
  reading_ = true;
  boost::system::error_code error;
  const std::size_t waiting = tcp.socket().available(error);
  asio::mutable_buffer target;
  if (!error && waiting > small_.size()) {
    // Busy: the kernel holds more than the small buffer, read a few records.
    const std::size_t want = std::clamp(waiting, kLeastLargeReadBytes, kLargeReadBytes);
    if (large_.size() < want) large_.resize(want);
    target = asio::buffer(large_.data(), want);
  } else {
    // Quiet: wait in the small buffer, and give the large one back.
    std::vector<std::uint8_t>().swap(large_);
    target = asio::buffer(small_);
  }
  tcp.async_read_some(target, [self = shared_from_this(), data = static_cast<const std::uint8_t*>(target.data())](
                                  boost::system::error_code read_error, std::size_t bytes) {
    self->input_ = data;
    self->read_done(read_error, bytes);
  });
}

void Core::read_done(boost::system::error_code error, std::size_t bytes) {
  reading_ = false;
  input_size_ = bytes;
  if (error == asio::error::eof) {
    input_ended_ = true;
    error = {};
  } else if (error) {
    read_error_ = error;
  }
  // The waiters go on with this input: what they leave of it stays for the next.
  std::vector<Waiter> waiters = std::move(read_waiters_);
  read_waiters_.clear();
  for (Waiter& waiter : waiters) waiter(error);
}

void Core::flush() {
  if (writing_ || output_.empty()) return;
  if (write_error_) {
    output_.clear();
    return;
  }
  writing_ = true;
  sending_.swap(output_);
  asio::async_write(tcp, asio::buffer(sending_),
                    [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                      self->write_done(error);
                    });
}

void Core::write_done(boost::system::error_code error) {
  writing_ = false;
  sending_.clear();
  if (error) {
    write_error_ = error;
    output_.clear();
  }
  if (!output_.empty()) {
    flush();
    return;
  }
  // Nothing waits to be written: both buffers go back.
  std::vector<std::uint8_t>().swap(sending_);
  std::vector<std::uint8_t>().swap(output_);
  std::vector<Waiter> waiters = std::move(flush_waiters_);
  flush_waiters_.clear();
  for (Waiter& waiter : waiters) waiter(write_error_);
}

void Core::when_flushed(Waiter then) {
  if (!writing_ && output_.empty()) {
    later(std::move(then), write_error_);
    return;
  }
  flush_waiters_.push_back(std::move(then));
  flush();
}

void Core::later(Waiter then, boost::system::error_code error) {
  asio::post(tcp.get_executor(), [then = std::move(then), error]() mutable { then(error); });
}

std::size_t Core::buffered_bytes() const { return large_.capacity() + output_.capacity() + sending_.capacity(); }

}  // namespace tls_detail

TlsStream::TlsStream(boost::beast::tcp_stream tcp, asio::ssl::context& context)
    : core_(std::make_shared<tls_detail::Core>(std::move(tcp), context)) {}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
  if (this != &other) {
    if (core_) core_->tcp.close();
    core_ = std::move(other.core_);
  }
  return *this;
}

TlsStream::~TlsStream() {
  if (core_) core_->tcp.close();
}

}  // namespace quorvel::server
