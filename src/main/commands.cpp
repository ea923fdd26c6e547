#include "main/commands.hpp"

#include <fmt/format.h>

#include "app/app/app.hpp"
#include "app/app/panic_report.hpp"
#include "main/scan_driver.hpp"
#include "platform/linux/runtime.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {

boost::asio::awaitable<void> login_command() {
  install_panic_report();
  co_await init_app();
  fatal("the login command is not available in this build");
}

boost::asio::awaitable<void> info_command() {
  co_await require_login();
  fatal("the info command is not available in this build");
}

boost::asio::awaitable<void> access_command(CliCommand::Access) {
  co_await require_login();
  fatal("the access command is not available in this build");
}

boost::asio::awaitable<void> run_command(std::vector<std::string> directories) {
  co_await require_login();
  if (!directories.empty()) co_await scan_directories(std::move(directories), app());
  // Registered only now, so a Ctrl+C during start-up or the scan still ends
  // the process the usual way.
  auto interrupted = co_await ctrl_c();
  if (!interrupted) fatal(fmt::format("Failed to listen for Ctrl+C: {}", interrupted.error().message()));
}

}  // namespace quorvel
