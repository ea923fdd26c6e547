#pragma once
// The state folder: where the database, the local certificates and the
// control socket live.

#include <expected>
#include <optional>
#include <string>

namespace quorvel::server {

// `--state` when given, else `$STATE_DIRECTORY` (set by systemd; its first
// entry), else `$XDG_STATE_HOME/quorvel-server`, else
// `~/.local/state/quorvel-server`.
std::expected<std::string, std::string> state_folder(const std::optional<std::string>& given);

// Creates the folder (and its parents) when missing and makes it owner-only.
std::expected<void, std::string> prepare_state_folder(const std::string& dir);

std::string database_path(const std::string& dir);

// The key that sign-in codes are digested with, made on first start (0600).
std::string code_key_path(const std::string& dir);

}  // namespace quorvel::server
