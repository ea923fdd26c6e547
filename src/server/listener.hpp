#pragma once
// The one port of the server: HTTPS `POST /auth` and the WSS upgrade at
// `/websocket`; every other request gets 404. All of Beast is instantiated in
// listener.cpp alone, which is slow to compile; nothing here names it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/hub.hpp"
#include "server/mail_queue.hpp"
#include "server/signin.hpp"
#include "server/database_writer.hpp"

namespace quorvel::server {

class Listener {
 public:
  // Sign-ins are answered by `sign_in` in jobs of `writer`, which commits
  // what they change before the answer or the mail goes out.
  Listener(boost::asio::io_context& io, boost::asio::thread_pool& blocking, Hub& hub, SignIn& sign_in,
           DatabaseWriter& writer, CodeDelivery deliver, std::shared_ptr<boost::asio::ssl::context> tls);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and starts accepting; gives the bound address as HOST:PORT.
  std::expected<std::string, std::string> listen(const std::string& host, std::uint16_t port);
  // Connections accepted from now on use this context (a renewed certificate).
  void set_tls(std::shared_ptr<boost::asio::ssl::context> tls);
  // Stops accepting and ends every connection; the mails that wait are
  // dropped and the running mail commands told to stop (the log says how many).
  void stop();
  // Gives the memory of connections that have ended back to the system once
  // many have (called every few seconds).
  void trim_memory();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvel::server
