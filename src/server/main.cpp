// quorvel-server: the account and signalling server, a program of its own.

#include <csignal>

#include "server/cli.hpp"

int main(int argc, char** argv) {
  // A client that goes away mid-write must cost its connection, not the server.
  std::signal(SIGPIPE, SIG_IGN);
  return quorvel::server::run_server_cli(argc, argv);
}
