#pragma once
// What the login reads from the user: the prompts, the e-mail address and the
// numeric code sent to it.

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "protocol/ws_message.hpp"

namespace quorvel {

// Prints `prompt` and a newline on `out`, then reads one line from `in` and
// returns it with its line end, if it had one. A line that is not valid UTF-8
// comes back as the empty text. Nothing at all left to read (the end of the
// input, or a read failure before any byte) gives nothing, so that a caller
// can stop asking instead of asking for ever; a read failure after some bytes
// returns those bytes.
std::optional<std::string> prompt_line(std::string_view prompt, std::istream& in, std::ostream& out);

// Exactly one at sign, with something other than white space on each side;
// white space (Unicode's, line ends included) around either part is removed,
// nothing else is checked or changed.
std::optional<EmailAddress> parse_email(std::string_view text);

// The code line: white space around it removed, then an optional "+" and one
// or more decimal digits and nothing else, at most 4294967295.
std::optional<std::uint32_t> parse_auth_code(std::string_view text);

}  // namespace quorvel
