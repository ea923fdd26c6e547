#pragma once
// The admin subcommands: they work on the database of a state folder
// directly, whether or not a server runs on it, and tell a running server
// through the control socket so that it acts at once.

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::server {

// Every account, its devices (with what the running server knows of them)
// and its grants, on standard output. The process's exit status.
int run_accounts(const std::optional<std::string>& state);
int run_sign_out(const std::optional<std::string>& state, std::uint64_t device_id);
int run_request_block(const std::optional<std::string>& state, std::uint64_t device_id, std::uint32_t block_id,
                      unsigned action);
int run_push_block(const std::optional<std::string>& state, std::uint64_t device_id, std::uint32_t block_id);

}  // namespace quorvel::server
