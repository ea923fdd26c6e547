#include "main/cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel {
namespace {

std::expected<Cli, CliParseFailure> parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/usr/local/bin/quorvel");
  return parse_cli(arguments);
}

CliCommand::Run run_of(const std::expected<Cli, CliParseFailure>& parsed) {
  if (!parsed) return {{"parse failed: " + parsed.error().message}};
  if (!parsed->command) return {{"no command"}};
  if (auto* run = std::get_if<CliCommand::Run>(&parsed->command->value)) return *run;
  return {{"another command"}};
}

TEST(Cli, Commands) {
  EXPECT_EQ(parse({}), Cli{});
  EXPECT_EQ(parse({"login"}), Cli{CliCommand{CliCommand::Login{}}});
  EXPECT_EQ(parse({"info"}), Cli{CliCommand{CliCommand::Info{}}});
  EXPECT_EQ(parse({"access"}), Cli{CliCommand{CliCommand::Access{}}});
  EXPECT_EQ(parse({"access", "--add-email", "a@b.c"}),
            (Cli{CliCommand{CliCommand::Access{"a@b.c", std::nullopt}}}));
  EXPECT_EQ(parse({"access", "--remove-email=not an address"}),
            (Cli{CliCommand{CliCommand::Access{std::nullopt, "not an address"}}}));
  EXPECT_EQ(run_of(parse({"run"})).directory, std::vector<std::string>{});
}

TEST(Cli, DirectoriesKeepTheirOrder) {
  const std::vector<std::string> a_then_b{"a", "b"};
  EXPECT_EQ(run_of(parse({"serve", "-d", "a", "-d", "b"})).directory, a_then_b);
  EXPECT_EQ(run_of(parse({"run", "--directory", "a", "--directory=b"})).directory, a_then_b);
  EXPECT_EQ(run_of(parse({"run", "-d", "b", "-d", "a", "-d", "b"})).directory,
            (std::vector<std::string>{"b", "a", "b"}));
}

TEST(Cli, Refused) {
  const std::vector<std::vector<std::string>> cases{
      {"-d", "x"},                                        // -d belongs to run only
      {"--directory", "x"},
      {"login", "-d", "x"},
      {"access", "--add-email", "x", "--remove-email", "y"},
      {"access", "--add-email"},                          // missing value
      {"run", "-d", "a", "b"},                            // one path per -d
      {"frobnicate"},
      {"login", "info"},
  };
  for (const auto& arguments : cases) {
    auto parsed = parse(arguments);
    ASSERT_FALSE(parsed) << ::testing::PrintToString(arguments);
    EXPECT_FALSE(parsed.error().message.empty());
  }
}

TEST(Cli, HelpAndVersionComeBackAsFailures) {
  auto top = parse({"--help"});
  ASSERT_FALSE(top);
  const std::string& help = top.error().message;
  EXPECT_TRUE(help.starts_with("Quorvel is a P2P media server\n")) << help;
  for (const char* line : {"Launch an interactive shell to authenticate and login",
                           "Prints information about the current user, subscription, etc",
                           "Manage access to this server via email",
                           "Start in media server mode (process does not exit)", "run, serve"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(help.ends_with(cli_after_help() + "\n")) << help;

  EXPECT_EQ(parse({"-h"}).error().message, help);
  EXPECT_EQ(parse({"help"}).error().message, help);

  auto run_help = parse({"run", "--help"});
  ASSERT_FALSE(run_help);
  EXPECT_NE(run_help.error().message.find("Scan the specified directory for media files (can be used multiple times)"),
            std::string::npos);
  EXPECT_EQ(run_help.error().message.find("EXAMPLES:"), std::string::npos);
  EXPECT_EQ(parse({"help", "run"}).error().message, run_help.error().message);
  EXPECT_EQ(parse({"help", "serve"}).error().message, run_help.error().message);
  EXPECT_NE(parse({"access", "-h"}).error().message.find("Grant external access to a user by their email address"),
            std::string::npos);
  EXPECT_FALSE(parse({"help", "nothing"}));

  EXPECT_EQ(parse({"-V"}).error().message, "quorvel 1.0.0\n");
  EXPECT_EQ(parse({"--version"}).error().message, "quorvel 1.0.0\n");
}

TEST(Cli, AfterHelpText) {
  // Line by line, with no newline after the last one.
  EXPECT_EQ(cli_after_help(),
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
            "\tquorvel access --add-email friend@example.com\n"
            "\tquorvel access --remove-email friend@example.com");
}

}  // namespace
}  // namespace quorvel
