// A bare TLS WebSocket echo server on Boost.Beast, the baseline of the relay
// benchmark in server_bench.py: the same libraries and the same kind of
// certificate as quorvel-server, and nothing else: every binary message is
// sent back as it came, one connection at a time per coroutine.
//
//   ws_echo CERT KEY PORT      (listens on 127.0.0.1:PORT, prints "ready")

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> echo(websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws) {
  try {
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    ws.read_message_max(64 * 1024 * 1024);
    ws.auto_fragment(false);
    co_await ws.async_accept(asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws.async_read(buffer, asio::use_awaitable);
      ws.binary(ws.got_binary());
      co_await ws.async_write(buffer.data(), asio::use_awaitable);
      buffer.consume(buffer.size());
    }
  } catch (const std::exception&) {
    // The client went away: the connection ends here.
  }
}

asio::awaitable<void> listen(tcp::acceptor acceptor, asio::ssl::context& tls) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(),
                   echo(websocket::stream<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), tls)),
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ws_echo CERT KEY PORT\n");
    return 2;
  }
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(argv[1]);
  tls.use_private_key_file(argv[2], asio::ssl::context::pem);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(std::atoi(argv[3]))));
  asio::co_spawn(io, listen(std::move(acceptor), tls), asio::detached);
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}
