#include "main/commands.hpp"

#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "app/app/app.hpp"
#include "app/app/panic_report.hpp"
#include "app/config.hpp"
#include "app/manager/ws/connection.hpp"
#include "app/manager/ws/server_request.hpp"
#include "main/login_input.hpp"
#include "main/scan_driver.hpp"
#include "platform/linux/network.hpp"
#include "platform/linux/runtime.hpp"
#include "platform/linux/timer.hpp"
#include "platform/shared/fatal.hpp"
#include "protocol/ws_message.hpp"
#include "storage/settings.hpp"

namespace quorvel {

namespace {

[[noreturn]] void fail_command(std::string_view text) {
  std::fflush(stdout);
  std::cout.flush();
  fmt::print(stderr, "[error] {}\n", text);
  std::fflush(stderr);
  throw CommandEnd{1};
}

// Reads one answer on the blocking pool, so that a user who takes their time
// holds up no runtime worker. The end of the input ends the command: asking
// again could never be answered.
boost::asio::awaitable<std::string> ask(std::string_view prompt) {
  std::fflush(stdout);
  std::optional<std::string> line = co_await run_blocking([prompt] { return prompt_line(prompt, std::cin, std::cout); });
  if (!line) fail_command("Standard input ended before an answer was given.");
  co_return std::move(*line);
}

ServerRequest::Authenticate authenticate_request(const EmailAddress& email, AuthStep step) {
  ServerRequest::Authenticate request;
  request.device = DeviceDescriptor{"Desktop", DevicePlatform{DevicePlatformKind::Platform2, {}}, DeviceKind::Kind7};
  request.fingerprint = app().device_fingerprint;
  request.user = email.user;
  request.domain = email.domain;
  request.extra_record = std::nullopt;
  request.step = std::move(step);
  return request;
}

// Posts one sign-in step and returns the answer's body; a transport failure
// or a status other than 200 ends the command.
boost::asio::awaitable<Bytes> post_auth(const EmailAddress& email, const AuthStep& step) {
  RequestEnvelope envelope{0, {}, ServerRequest{authenticate_request(email, step)}};
  HttpRequest request{fmt::format("https://{}/auth", server_host()), "POST", encode_request_envelope(envelope),
                      std::nullopt, std::nullopt};
  auto reply = co_await http_request(std::move(request));
  if (!reply) fail_command("Initiating Login failed!");
  if (reply->status != 200) fail_command(fmt::format("http request failed! code {}", reply->status));
  co_return std::move(reply->body);
}

// Waits for the account information, ending the command when it cannot come.
boost::asio::awaitable<void> await_account_info() {
  const AccountInfoWait outcome = co_await wait_for_account_info();
  if (outcome == AccountInfoWait::NoConnection) {
    fail_command("No connection to the server: the account information cannot be fetched.");
  }
  if (outcome == AccountInfoWait::TimedOut) {
    fail_command(fmt::format("The server did not send the account information within {} seconds.",
                             kAccountInfoWaitLimit.count()));
  }
}

void send_or_fail(ServerRequest request) {
  if (!send_server_request(std::move(request))) fail_command("Failed to send request to server");
}

[[noreturn]] void succeed(std::string_view line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
  throw CommandEnd{0};
}

void add_access(const std::string& typed) {
  std::optional<EmailAddress> email = parse_email(typed);
  if (!email) {
    fail_command(fmt::format("No email or invalid email provided (input: '{}'). Please provide one with --email.", typed));
  }
  ServerRequest::GrantAccess grant;
  grant.extra_number = std::nullopt;
  grant.grant_kind = GrantKind::Kind1;
  grant.email = *email;
  send_or_fail(ServerRequest{std::move(grant)});
  app().set_account_info(std::nullopt);
  send_or_fail(ServerRequest{ServerRequest::GetAccountInfo{}});
}

std::expected<void, StorageError> store_token_unless_signed_out(App& current, const Bytes& token) {
  // A sign-out that reached the old connection meanwhile has emptied the
  // data folder; a token written now would come with a head file listing
  // the removed blocks.
  auto folder = current.lock_data_folder_for_writing();
  if (current.signed_out()) {
    return std::unexpected(StorageError{StorageErrorKind::SignedOut, "the account has just been signed out"});
  }
  return store_account_token(current.connection(), token);
}

}  // namespace

boost::asio::awaitable<AccountInfoWait> wait_for_account_info(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (app().account_info()) co_return AccountInfoWait::Arrived;
    if (!ws_client_state().has_sender()) co_return AccountInfoWait::NoConnection;
    if (std::chrono::steady_clock::now() >= deadline) co_return AccountInfoWait::TimedOut;
    co_await sleep_for(kAccountInfoPollPeriod);
  }
}

std::optional<std::uint64_t> find_access_grant(const std::optional<AccountInfo>& info, const EmailAddress& email) {
  if (!info) return std::nullopt;
  for (const AccessGrant& grant : info->access_grants) {
    if (grant.email && grant.email->user == email.user && grant.email->domain == email.domain) return grant.grant_id;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> find_access_grant(const EmailAddress& email) {
  return find_access_grant(app().account_info(), email);
}

std::string render_account_info(const AccountInfo& info) {
  std::string text = fmt::format("Account: '{}'\nGranted External Accounts with Access to this server:\n",
                                 to_string(info.email));
  for (const AccessGrant& grant : info.access_grants) {
    text += fmt::format("* Email: {}\n", grant.email ? to_string(*grant.email) : std::string("<no-email>"));
  }
  return text;
}

boost::asio::awaitable<void> login_command() {
  install_panic_report();
  co_await init_app();

  EmailAddress email;
  for (;;) {
    std::string line = co_await ask("Enter your email:");
    if (auto parsed = parse_email(line)) {
      email = std::move(*parsed);
      break;
    }
    fmt::print("✗ Invalid email. Please use format: user@example.com\n");
  }
  fmt::print("✓ Email\n");

  // Named, not temporaries in the awaited call: g++ 12 destroys such
  // temporaries of a coroutine call twice.
  const AuthStep request_code{AuthStep::RequestCode{email}};
  (void)co_await post_auth(email, request_code);

  std::string code_line = co_await ask("Email sent! enter authorization code: ");
  std::optional<std::uint32_t> code = parse_auth_code(code_line);
  if (!code) fail_command("code doesn't look like a number...");

  const AuthStep submit_code{AuthStep::SubmitCode{UnitMarker::Zero, email, *code}};
  Bytes body = co_await post_auth(email, submit_code);
  auto answer = decode_server_response(body);
  if (!answer) fail_command("failed to parse response");
  auto* result = std::get_if<ServerResponse::AuthResult>(&answer->response.value);
  if (result == nullptr) fail_command("unknown http response");
  auto* fresh = std::get_if<TokenUpdate::NewToken>(&result->token.value);
  if (fresh == nullptr) fail_command("unknown http response!");

  Bytes token = std::move(fresh->token);
  App* current = &app();
  auto stored = co_await run_blocking([current, &token] { return store_token_unless_signed_out(*current, token); });
  if (!stored) fail_command(fmt::format("Failed to store the account token: {}", stored.error().message));
  app().set_account_token(std::move(token));
  // The sign-in has succeeded whether or not the server can be reached now;
  // the next command connects again.
  (void)co_await connect_signalling();

  fmt::print(
      "Successfully logged into your Quorvel account. You may now run commands like `quorvel info` and `quorvel "
      "run`.\n");
  std::fflush(stdout);
  co_await close_signalling();
  end_process(0);
}

boost::asio::awaitable<void> info_command() {
  co_await require_login();
  co_await await_account_info();
  std::optional<AccountInfo> info = app().account_info();
  fmt::print("{}", render_account_info(*info));
}

boost::asio::awaitable<void> access_command(CliCommand::Access options) {
  co_await require_login();
  if (options.add_email) {
    add_access(*options.add_email);
    co_await await_account_info();
    EmailAddress email = *parse_email(*options.add_email);
    if (find_access_grant(email)) {
      succeed(fmt::format(
          "Successfully added external account with email: '{}' to access this server. Exiting successfully.",
          to_string(email)));
    }
    fail_command(fmt::format(
        "Successfully made request to add email '{}', but failed to verify access was added successfully.",
        to_string(email)));
  }
  if (!options.remove_email) fail_command("Missing argument --remove-email or --add-email.");

  const std::string& typed = *options.remove_email;
  std::optional<EmailAddress> email = parse_email(typed);
  if (!email) {
    fail_command(fmt::format("No email or invalid email provided (input '{}'). Please provide one with --email.", typed));
  }
  // The information the server sent when the connection opened.
  co_await await_account_info();
  std::optional<std::uint64_t> grant_id = find_access_grant(*email);
  if (!grant_id) {
    fail_command(fmt::format("Didn't find an email '{}' with access to this server to remove.", to_string(*email)));
  }
  send_or_fail(ServerRequest{ServerRequest::RevokeAccess{*grant_id}});
  app().set_account_info(std::nullopt);
  send_or_fail(ServerRequest{ServerRequest::GetAccountInfo{}});
  co_await await_account_info();
  if (!find_access_grant(*email)) {
    succeed(fmt::format(
        "Successfully removed external account with email: '{}' from access to this server. Exiting successfully.",
        to_string(*email)));
  }
  fail_command(fmt::format(
      "Failed to verify that '{}' was removed from this account. Check the account using the info command to verify.",
      to_string(*email)));
}

boost::asio::awaitable<void> run_command(std::vector<std::string> directories) {
  co_await require_login();
  // A lost connection is opened again for as long as the process serves.
  keep_signalling_connected();
  if (!directories.empty()) co_await scan_directories(std::move(directories), app());
  // Registered only now, so a Ctrl+C during start-up or the scan still ends
  // the process the usual way.
  auto interrupted = co_await ctrl_c();
  if (!interrupted) fatal(fmt::format("Failed to listen for Ctrl+C: {}", interrupted.error().message()));
}

}  // namespace quorvel
