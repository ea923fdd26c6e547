#pragma once
// The command line: its definition, the parsed result, the main flow that
// dispatches to the commands, and the signed-in check they share.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorvel {

struct CliCommand {
  struct Login {
    friend bool operator==(const Login&, const Login&) = default;
  };
  struct Info {
    friend bool operator==(const Info&, const Info&) = default;
  };
  // The addresses exactly as typed; the access command checks them.
  struct Access {
    std::optional<std::string> add_email;
    std::optional<std::string> remove_email;
    friend bool operator==(const Access&, const Access&) = default;
  };
  // The folders to scan, in command-line order.
  struct Run {
    std::vector<std::string> directory;
    friend bool operator==(const Run&, const Run&) = default;
  };

  std::variant<Login, Info, Access, Run> value;
  friend bool operator==(const CliCommand&, const CliCommand&) = default;
};

struct Cli {
  std::optional<CliCommand> command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// Why the arguments gave no Cli: the parser's rendered message, which is the
// help or version text when one of those was asked for.
struct CliParseFailure {
  std::string message;
};

// The text shown after the help of the top-level command.
std::string cli_after_help();

// Parses a whole argument list, the program's path first.
std::expected<Cli, CliParseFailure> parse_cli(const std::vector<std::string>& arguments);

// The main flow: parses the process's arguments and runs the command. Ends
// the process with status 1 on a parse failure, a help or version request or
// a missing command; returns when a command body returns.
boost::asio::awaitable<void> run_cli();

// The preamble of the commands that need a signed-in account: installs the
// fatal-error report, starts the App, and ends the process with status 1 when
// no credential token is stored.
boost::asio::awaitable<void> require_login();

}  // namespace quorvel
