#pragma once
// The bodies of the four commands, run by the main flow after a successful
// parse. Each begins with the App start-up.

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

}  // namespace quorvel
