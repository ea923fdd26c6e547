#pragma once
// The bodies of the four commands, run by the main flow after a successful
// parse, and the App start-up they begin with.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "main/cli.hpp"

namespace quorvel {

boost::asio::awaitable<void> login_command();
boost::asio::awaitable<void> info_command();
boost::asio::awaitable<void> access_command(CliCommand::Access options);
// Scans `directories` (when any are given), then serves until Ctrl+C.
boost::asio::awaitable<void> run_command(std::vector<std::string> directories);

// Builds the App from the block store. Stand-in until the App module lands: it
// builds nothing, so no credential token is ever found.
boost::asio::awaitable<void> init_app();
bool app_has_account_token();

}  // namespace quorvel
