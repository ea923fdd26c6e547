#pragma once
// How a sign-in code reaches its address: a mail command (its words split at
// spaces, run without a shell, the mail on its standard input), or, with no
// command, a line on standard error.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/signin.hpp"

namespace quorvel::server {

// The words of a `--mail-command`, split at spaces; empty words are dropped.
std::vector<std::string> split_command(std::string_view command);

// The mail as the command reads it: To, Subject, a blank line, and a body in
// which the code is the only run of digits as long as a code.
std::string code_mail_text(const CodeMail& mail);

// Runs the command (blocking: call it off the event loop) and waits for it
// within its time limit. Gives the reason when the mail could not be handed
// over. With no command, logs the code instead.
std::expected<void, std::string> deliver_code(const std::vector<std::string>& command, const CodeMail& mail);

}  // namespace quorvel::server
