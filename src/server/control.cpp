#include "server/control.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "server/limits.hpp"
#include "server/log.hpp"

namespace quorvel::server {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
constexpr auto control_awaitable = asio::as_tuple(asio::use_awaitable);

std::string control_socket_path(const std::string& state_dir) {
  return (std::filesystem::path(state_dir) / "control.sock").string();
}

struct ControlServer::Impl : std::enable_shared_from_this<ControlServer::Impl> {
  Impl(asio::io_context& io_context, ControlHandler h) : io(io_context), acceptor(io_context), handler(std::move(h)) {}

  asio::io_context& io;
  local::acceptor acceptor;
  ControlHandler handler;
  std::string path;

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (acceptor.is_open()) {
      auto [error, socket] = co_await acceptor.async_accept(control_awaitable);
      if (error) {
        if (!acceptor.is_open()) break;
        continue;
      }
      asio::co_spawn(io, answer(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> answer(local::socket socket) {
    auto self = shared_from_this();
    asio::steady_timer limit(io, kControlTimeLimit);
    limit.async_wait([&socket](const boost::system::error_code& error) {
      if (!error) socket.close();
    });
    asio::streambuf buffer(kMaxControlLineBytes);
    auto [error, size] = co_await asio::async_read_until(socket, buffer, '\n', control_awaitable);
    if (!error) {
      std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + size - 1);
      const std::string reply = handler(line);
      auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(reply), control_awaitable);
      (void)write_error;
    }
    limit.cancel();
    boost::system::error_code ignored;
    socket.shutdown(local::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

ControlServer::ControlServer(asio::io_context& io, ControlHandler handler)
    : impl_(std::make_shared<Impl>(io, std::move(handler))) {}

ControlServer::~ControlServer() { close(); }

std::expected<void, std::string> ControlServer::open(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(fmt::format("{}: the path is too long for a Unix socket; choose a shorter --state", path));
  }
  if (std::filesystem::exists(std::filesystem::symlink_status(path))) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (control_request(dir, "ping")) {
      return std::unexpected(fmt::format("another server is running on the state folder {}", dir));
    }
    ::unlink(path.c_str());
  }
  boost::system::error_code error;
  impl_->acceptor.open(local(), error);
  if (!error) impl_->acceptor.bind(local::endpoint(path), error);
  if (!error && ::chmod(path.c_str(), 0600) != 0) error.assign(errno, boost::system::system_category());
  if (!error) impl_->acceptor.listen(16, error);
  if (error) return std::unexpected(fmt::format("{}: {}", path, error.message()));
  impl_->path = path;
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  return {};
}

void ControlServer::close() {
  if (!impl_ || !impl_->acceptor.is_open()) return;
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  ::unlink(impl_->path.c_str());
}

std::expected<std::string, std::string> control_request(const std::string& state_dir, const std::string& line) {
  const std::string path = control_socket_path(state_dir);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::unexpected(path + ": the path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  timeval limit{static_cast<time_t>(kControlTimeLimit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(fmt::format("no server is running on {} ({})", state_dir, std::strerror(error)));
  }
  const std::string request = line + "\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(fmt::format("the server on {} could not be told: {}", state_dir, std::strerror(error)));
  }
  std::string reply;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(fmt::format("the server on {} did not answer: {}", state_dir, std::strerror(error)));
    }
    if (n == 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply.empty()) return std::unexpected(fmt::format("the server on {} did not answer", state_dir));
  return reply;
}

}  // namespace quorvel::server
