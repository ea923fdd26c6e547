#include "server/cli.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "server/admin.hpp"
#include "server/log.hpp"
#include "server/serve.hpp"

namespace quorvel::server {

int run_server_cli(int argc, char** argv) {
  CLI::App app{"quorvel-server: the account and signalling server of Quorvel", "quorvel-server"};
  app.set_version_flag("--version", std::string("quorvel-server ") + QUORVEL_VERSION);
  app.require_subcommand(1);

  ServeOptions serve;
  auto* serve_command = app.add_subcommand("serve", "Run the server");
  serve_command->add_option("--listen", serve.listen, "Address to listen on, HOST:PORT")
      ->capture_default_str();
  auto* cert = serve_command->add_option("--cert", serve.certificate,
                                         "Certificate chain (PEM), read again on SIGHUP");
  auto* key = serve_command->add_option("--key", serve.key, "Private key (PEM), read again on SIGHUP");
  cert->needs(key);
  key->needs(cert);
  serve_command->add_option("--state", serve.state, "State folder (database, local certificates, control socket)");
  serve_command->add_option("--allow", serve.allow,
                            "Who may sign in: user@domain, @domain or * (repeatable; none: nobody)");
  serve_command->add_option("--mail-command", serve.mail_command,
                            "Command that mails a sign-in code, the recipient appended as its last argument, "
                            "e.g. \"/usr/bin/msmtp --\" (without it the code goes to standard error)");

  std::optional<std::string> state;
  std::uint64_t device_id = 0;
  std::uint32_t block_id = 0;
  unsigned action = 0;
  auto* accounts = app.add_subcommand("accounts", "List the accounts with their devices and grants");
  accounts->add_option("--state", state, "State folder");
  auto* sign_out = app.add_subcommand("sign-out", "Sign a device out: its token stops working at once");
  sign_out->add_option("--state", state, "State folder");
  sign_out->add_option("DEVICE_ID", device_id, "The device")->required();
  auto* request_block = app.add_subcommand("request-block", "Ask a connected device for one of its blocks");
  request_block->add_option("--state", state, "State folder");
  request_block->add_option("DEVICE_ID", device_id, "The device")->required();
  request_block->add_option("BLOCK_ID", block_id, "The block")->required();
  request_block->add_option("--action", action, "0 upload, 1 acknowledge, 2 upload (kind 0), 3 acknowledge, 4 drop")
      ->check(CLI::Range(0u, 4u))
      ->capture_default_str();
  auto* push_block = app.add_subcommand("push-block", "Send a stored block back to a connected device");
  push_block->add_option("--state", state, "State folder");
  push_block->add_option("DEVICE_ID", device_id, "The device")->required();
  push_block->add_option("BLOCK_ID", block_id, "The block")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? 0 : 2;
  }
  if (serve_command->parsed()) return run_serve(serve);
  // An admin command ends with an error line, never an abort, whatever
  // the state folder holds or lets this user do.
  try {
    if (accounts->parsed()) return run_accounts(state);
    if (sign_out->parsed()) return run_sign_out(state, device_id);
    if (request_block->parsed()) return run_request_block(state, device_id, block_id, action);
    return run_push_block(state, device_id, block_id);
  } catch (const std::exception& error) {
    const std::string line = "error: " + escaped(error.what()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
}

}  // namespace quorvel::server
