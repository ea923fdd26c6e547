#include "server/admin.hpp"

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "server/control.hpp"
#include "server/log.hpp"
#include "server/model.hpp"
#include "server/state.hpp"

namespace quorvel::server {

namespace {

// Every line an admin command prints passes here: outside text (addresses,
// device names, the server's answers) is escaped, so that it can neither cut
// nor forge a line nor reach the terminal as a control sequence.
void print_line(std::FILE* to, std::string_view text) {
  const std::string line = escaped(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), to);
}

int fail(const std::string& text) {
  print_line(stderr, "error: " + text);
  return 1;
}

// The database of an existing state folder; an admin command never creates one.
std::expected<std::pair<std::string, Model>, std::string> open_state(const std::optional<std::string>& state) {
  auto dir = state_folder(state);
  if (!dir) return std::unexpected(dir.error());
  const std::string path = database_path(*dir);
  // The non-throwing form: a folder that this user may not read is an
  // answer to give, not an exception.
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  if (error) return std::unexpected(fmt::format("cannot read the server state in {}: {}", *dir, error.message()));
  if (!exists) return std::unexpected(fmt::format("no server state in {}", *dir));
  auto model = Model::open(path, [] { return std::chrono::system_clock::now(); });
  if (!model) return std::unexpected(model.error().message);
  return std::pair{*dir, std::move(*model)};
}

// What the running server says of its connected devices; empty with no server.
std::map<std::uint64_t, std::string> live_statuses(const std::string& dir) {
  std::map<std::uint64_t, std::string> out;
  auto reply = control_request(dir, "status");
  if (!reply) return out;
  std::istringstream lines(*reply);
  std::uint64_t id = 0;
  std::string status;
  while (lines >> id >> status) out[id] = status;
  return out;
}

// Tells the running server; its "error: ..." answer or an unreachable server
// is the command's failure.
int tell_server(const std::string& dir, const std::string& line, const std::string& done) {
  auto reply = control_request(dir, line);
  if (!reply) return fail(reply.error());
  if (reply->starts_with("error: ")) {
    std::string text = reply->substr(7);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return fail(text);
  }
  print_line(stdout, done);
  return 0;
}

// The device that an order names: it has to exist and be signed in.
std::expected<DeviceRow, std::string> ordered_device(Model& model, std::uint64_t device_id) {
  auto device = model.device(device_id);
  if (!device) return std::unexpected(device.error().message);
  if (!*device || (*device)->signed_out) return std::unexpected(fmt::format("no device {}", device_id));
  return std::move(**device);
}

}  // namespace

int run_accounts(const std::optional<std::string>& state) {
  auto opened = open_state(state);
  if (!opened) return fail(opened.error());
  auto& [dir, model] = *opened;
  const auto live = live_statuses(dir);
  auto accounts = model.accounts();
  if (!accounts) return fail(accounts.error().message);
  // Gathered first, so that a database error prints nothing but its line.
  std::vector<std::string> out;
  for (const AccountRow& account : *accounts) {
    out.push_back(fmt::format("account {}", to_string(account.email)));
    auto devices = model.devices_of(account.id);
    if (!devices) return fail(devices.error().message);
    for (const DeviceRow& device : *devices) {
      const auto found = live.find(device.id);
      const std::string status = found != live.end() && !device.signed_out ? found->second : "offline";
      out.push_back(fmt::format("  device {} {} {}{}", device.id, device.descriptor.name, status,
                                device.signed_out ? " signed-out" : ""));
    }
    auto grants = model.grants_of(account.id);
    if (!grants) return fail(grants.error().message);
    for (const GrantRow& grant : *grants) {
      out.push_back(fmt::format("  grant {} {}", grant.id, grant.email ? to_string(*grant.email) : "<no-email>"));
    }
  }
  for (const std::string& line : out) print_line(stdout, line);
  return 0;
}

int run_sign_out(const std::optional<std::string>& state, std::uint64_t device_id) {
  auto opened = open_state(state);
  if (!opened) return fail(opened.error());
  auto& [dir, model] = *opened;
  auto device = model.device(device_id);
  if (!device) return fail(device.error().message);
  if (!*device) return fail(fmt::format("no device {}", device_id));
  auto signed_out = model.sign_out(device_id);
  if (!signed_out) return fail(signed_out.error().message);
  // The token no longer works whatever the server is told; a running server
  // also ends the device's connection.
  auto reply = control_request(dir, fmt::format("sign-out {}", device_id));
  const bool was_connected = reply && reply->starts_with("ok connected");
  print_line(stdout, fmt::format("device {} signed out{}", device_id, was_connected ? "; its connection was closed" : ""));
  return 0;
}

int run_request_block(const std::optional<std::string>& state, std::uint64_t device_id, std::uint32_t block_id,
                      unsigned action) {
  if (action > 4) return fail(fmt::format("--action must be 0 to 4, got {}", action));
  auto opened = open_state(state);
  if (!opened) return fail(opened.error());
  auto& [dir, model] = *opened;
  if (auto device = ordered_device(model, device_id); !device) return fail(device.error());
  return tell_server(dir, fmt::format("request-block {} {} {}", device_id, block_id, action),
                     fmt::format("block {} asked of device {}", block_id, device_id));
}

int run_push_block(const std::optional<std::string>& state, std::uint64_t device_id, std::uint32_t block_id) {
  auto opened = open_state(state);
  if (!opened) return fail(opened.error());
  auto& [dir, model] = *opened;
  auto device = ordered_device(model, device_id);
  if (!device) return fail(device.error());
  auto block = model.block(device->account_id, block_id);
  if (!block) return fail(block.error().message);
  if (!*block) return fail(fmt::format("no block {} is stored for the account of device {}", block_id, device_id));
  return tell_server(dir, fmt::format("push-block {} {}", device_id, block_id),
                     fmt::format("block {} pushed to device {}", block_id, device_id));
}

}  // namespace quorvel::server
