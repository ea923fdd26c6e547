#include "main/cli.hpp"

#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/app/app.hpp"
#include "app/app/panic_report.hpp"
#include "app/manager/ws/connection.hpp"
#include "main/commands.hpp"
#include "main/entry.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kSampleEmail = "friend@example.com";

// The parser writes into these fields, so they live on the heap with the
// parser and keep their addresses.
struct CliDefinition {
  CLI::App app{"Quorvel is a P2P media server", "quorvel"};
  CLI::App* login = nullptr;
  CLI::App* info = nullptr;
  CLI::App* access = nullptr;
  CLI::App* run = nullptr;
  CLI::App* help = nullptr;
  std::optional<std::string> add_email;
  std::optional<std::string> remove_email;
  std::vector<std::string> directory;
  std::vector<std::string> help_path;
};

std::unique_ptr<CliDefinition> build_cli() {
  auto cli = std::make_unique<CliDefinition>();
  CLI::App& app = cli->app;
  app.set_version_flag("-V,--version", fmt::format("quorvel {}", QUORVEL_VERSION), "Print version");
  app.require_subcommand(0, 1);

  cli->login = app.add_subcommand("login", "Launch an interactive shell to authenticate and login");
  cli->info = app.add_subcommand("info", "Prints information about the current user, subscription, etc");

  cli->access = app.add_subcommand("access", "Manage access to this server via email");
  auto* add = cli->access
                  ->add_option("--add-email", cli->add_email,
                               "Grant external access to a user by their email address")
                  ->type_name("EMAIL");
  auto* remove = cli->access
                     ->add_option("--remove-email", cli->remove_email,
                                  "Remove external access for a user by their email address")
                     ->type_name("EMAIL");
  add->excludes(remove);

  cli->run = app.add_subcommand("run", "Start in media server mode (process does not exit)");
  cli->run->alias("serve");
  cli->run
      ->add_option("-d,--directory", cli->directory,
                   "Scan the specified directory for media files (can be used multiple times)")
      ->type_name("PATH")
      // One path per -d: "run -d a b" leaves b unexpected rather than taking it.
      ->allow_extra_args(false);

  cli->help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  cli->help->add_option("SUBCOMMAND", cli->help_path, "The subcommand whose help to print");

  // Set last: a footer set before the subcommands would be copied into them.
  app.footer(cli_after_help());
  return cli;
}

// The help text for `help NAME...`, or the message for a name that is not a
// subcommand.
std::string render_help_subcommand(const CliDefinition& cli) {
  const CLI::App* target = &cli.app;
  std::string usage_name = cli.app.get_name();
  for (const std::string& name : cli.help_path) {
    const CLI::App* found = nullptr;
    for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->check_name(name)) {
        found = sub;
        break;
      }
    }
    if (found == nullptr) {
      return fmt::format("The subcommand '{}' was not found\nRun with --help for more information.\n", name);
    }
    target = found;
    usage_name += " " + found->get_name();
  }
  return target->get_formatter()->make_help(target, usage_name, CLI::AppFormatMode::Normal);
}

[[noreturn]] void fail_parse(const std::string& message) {
  fmt::print(stdout, "{}\n", message);
  std::fflush(stdout);
  fmt::print(stderr, "[error] unable to parse command line input. See -h for help.\n");
  end_process(1);
}

}  // namespace

std::string cli_after_help() {
  return fmt::format(
      "EXAMPLES:\n"
      "\t# Scan a directory for media files\n"
      "\tquorvel -d /path/to/media\n"
      "\tquorvel --directory ~/Videos\n"
      "\n"
      "\t# Scan multiple directories\n"
      "\tquorvel -d ~/Videos -d ~/Pictures -d /mnt/media\n"
      "\n"
      "\t# Launch interactive login\n"
      "\tquorvel login\n"
      "\n"
      "\t# Start in home server mode\n"
      "\tquorvel run\n"
      "\tquorvel serve\n"
      "\n"
      "\t# Print current user info\n"
      "\tquorvel info\n"
      "\n"
      "\t# Manage external user access\n"
      "\tquorvel access --add-email {0}\n"
      "\tquorvel access --remove-email {0}",
      kSampleEmail);
}

std::expected<Cli, CliParseFailure> parse_cli(const std::vector<std::string>& arguments) {
  auto cli = build_cli();
  // CLI11 takes the arguments after the program's path, last one first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  if (!reversed.empty()) reversed.pop_back();
  try {
    cli->app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(CliParseFailure{cli->app.help()});
  } catch (const CLI::CallForAllHelp&) {
    return std::unexpected(CliParseFailure{cli->app.help("", CLI::AppFormatMode::All)});
  } catch (const CLI::CallForVersion& version) {
    return std::unexpected(CliParseFailure{std::string(version.what()) + "\n"});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(CliParseFailure{CLI::FailureMessage::simple(&cli->app, error)});
  }

  if (cli->help->parsed()) return std::unexpected(CliParseFailure{render_help_subcommand(*cli)});
  Cli result;
  if (cli->login->parsed()) {
    result.command = CliCommand{CliCommand::Login{}};
  } else if (cli->info->parsed()) {
    result.command = CliCommand{CliCommand::Info{}};
  } else if (cli->access->parsed()) {
    result.command = CliCommand{CliCommand::Access{cli->add_email, cli->remove_email}};
  } else if (cli->run->parsed()) {
    result.command = CliCommand{CliCommand::Run{cli->directory}};
  }
  return result;
}

boost::asio::awaitable<void> run_cli() {
  auto parsed = parse_cli(process_arguments());
  if (!parsed) fail_parse(parsed.error().message);
  if (!parsed->command) {
    fmt::print(stderr, "[error] No command parsed. See -h for help.\n");
    end_process(1);
  }
  auto& command = parsed->command->value;
  int status = 0;
  try {
    if (std::holds_alternative<CliCommand::Login>(command)) {
      co_await login_command();
    } else if (std::holds_alternative<CliCommand::Info>(command)) {
      co_await info_command();
    } else if (auto* access = std::get_if<CliCommand::Access>(&command)) {
      co_await access_command(std::move(*access));
    } else if (auto* run = std::get_if<CliCommand::Run>(&command)) {
      co_await run_command(std::move(run->directory));
    }
  } catch (const CommandEnd& end) {
    status = end.status;
  }
  // Printed before the goodbye: a server that does not answer it holds up
  // nothing the user waits to read.
  std::fflush(stdout);
  std::fflush(stderr);
  co_await close_signalling();
  end_process(status);
}

boost::asio::awaitable<void> require_login() {
  install_panic_report();
  co_await init_app();
  if (!app().has_account_token()) {
    fmt::print(stderr, "[error] Must be logged in before executing this command.\n");
    end_process(1);
  }
}

}  // namespace quorvel
