#pragma once
// The command line of quorvel-server: `serve` and the admin subcommands.

namespace quorvel::server {

// Parses and runs; the process's exit status. --help and --version print
// and give 0, as users expect of a server; a usage error gives 2.
int run_server_cli(int argc, char** argv);

}  // namespace quorvel::server
