#pragma once
// The one grammar of the addresses the server takes: at sign-in, in `--allow`
// and in grants. An address is an ASCII local part of the dot-atom form (at
// most 64 bytes, not starting with a hyphen so that no mail command can take
// it for an option) and a domain of letter-digit-hyphen labels (international
// names as their `xn--` A-labels), at most 254 bytes in all. Its canonical
// form is all lower case: addresses that differ only in case are one mailbox
// and one account.

#include <expected>
#include <string>
#include <string_view>

#include "protocol/ws_message.hpp"
#include "server/limits.hpp"

namespace quorvel::server {

inline constexpr std::size_t kMaxLocalPartBytes = 64;
inline constexpr std::size_t kMaxDomainBytes = 253;
inline constexpr std::size_t kMaxAddressBytes = kMaxStoredAddressBytes;
static_assert(kMaxLocalPartBytes + 1 + kMaxDomainBytes >= kMaxAddressBytes);

// An AccountInfo holding the most grants of the longest addresses (each with
// its id, its texts' lengths and its presence byte) stays far below one
// message, which the program takes up to 64 MiB of.
static_assert(kMaxGrantsPerAccount * (kMaxAddressBytes + 16) + 64 * 1024 < kMaxMessageBytes);

// The canonical form of `given`, or why it is not an address this server
// takes (a short text for the log and the refusal).
std::expected<EmailAddress, std::string> canonical_address(const EmailAddress& given);

// Whether two texts are equal with ASCII letters compared without case.
bool same_ascii_case_aside(std::string_view a, std::string_view b);

// The canonical form of a domain alone (for `--allow @domain`).
std::expected<std::string, std::string> canonical_domain(std::string_view domain);

// The same for "user@domain" text: exactly one at sign.
std::expected<EmailAddress, std::string> parse_address(std::string_view text);

}  // namespace quorvel::server
