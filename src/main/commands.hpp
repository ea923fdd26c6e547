#pragma once
// The bodies of the four commands, run by the main flow after a successful
// parse. Each begins with the App start-up.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "main/cli.hpp"
#include "protocol/ws_message.hpp"

namespace quorvel {

// How long `info` and `access` wait for the account information.
inline constexpr std::chrono::seconds kAccountInfoWaitLimit{30};
inline constexpr std::chrono::milliseconds kAccountInfoPollPeriod{500};

enum class AccountInfoWait : std::uint8_t {
  Arrived = 0,
  // No signalling connection is open, so none can arrive.
  NoConnection = 1,
  TimedOut = 2,
};

// Polls the App until the server's account information is there.
boost::asio::awaitable<AccountInfoWait> wait_for_account_info(
    std::chrono::steady_clock::duration limit = kAccountInfoWaitLimit);

// The id of the first grant whose address equals `email` exactly (case
// matters); grants without an address never match.
std::optional<std::uint64_t> find_access_grant(const std::optional<AccountInfo>& info, const EmailAddress& email);
std::optional<std::uint64_t> find_access_grant(const EmailAddress& email);

// What `info` prints for `info`.
std::string render_account_info(const AccountInfo& info);

// Thrown by a command that has finished early, with the process's status:
// the main flow catches it, closes the signalling connection and ends the
// process, so that every way out of a command says goodbye to the server.
struct CommandEnd {
  int status = 0;
};

boost::asio::awaitable<void> login_command();
boost::asio::awaitable<void> info_command();
boost::asio::awaitable<void> access_command(CliCommand::Access options);
// Scans `directories` (when any are given), then serves until Ctrl+C.
boost::asio::awaitable<void> run_command(std::vector<std::string> directories);

}  // namespace quorvel
