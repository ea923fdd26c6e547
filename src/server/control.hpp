#pragma once
// The admin control socket: a Unix socket (mode 0600) in the state folder,
// through which the admin subcommands tell a running server what they have
// changed in the database, or ask it what only it knows (who is connected).
// One line in, the answer back, then the connection ends.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

namespace quorvel::server {

std::string control_socket_path(const std::string& state_dir);

// Answers one command line; the answer is sent as it is.
using ControlHandler = std::function<std::string(const std::string& line)>;

class ControlServer {
 public:
  ControlServer(boost::asio::io_context& io, ControlHandler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds the socket. A stale socket file is replaced; one that a running
  // server answers on is an error (two servers on one state folder).
  std::expected<void, std::string> open(const std::string& path);
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Sends one command line to the server on `state_dir` and returns its whole
// answer; an error when no server listens there or it does not answer in time.
std::expected<std::string, std::string> control_request(const std::string& state_dir, const std::string& line);

}  // namespace quorvel::server
