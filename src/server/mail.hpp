#pragma once
// How a sign-in code reaches its address: a mail command (its words split at
// spaces, run without a shell, the checked recipient appended as its last
// argument, the mail on its standard input), or, with no command, a line on
// standard error.

#include <atomic>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/signin.hpp"

namespace quorvel::server {

// The words of a `--mail-command`, split at spaces; empty words are dropped.
std::vector<std::string> split_command(std::string_view command);

// Whether the command would take its recipients from the mail's headers
// (`sendmail -t`, `msmtp --read-recipients`) besides the one appended.
bool reads_recipients_from_headers(const std::vector<std::string>& command);

// The mail as the command reads it: To, Subject, a blank line, and a body in
// which the code is the only run of digits as long as a code. Built from the
// checked (canonical) address and fixed text only.
std::string code_mail_text(const CodeMail& mail);

// Runs the command with the recipient as its last argument (blocking: call
// it off the event loop) and waits for it within its time limit, or until
// `stopping` is set. Gives the reason when the mail could not be handed over.
// With no command, logs the code instead.
std::expected<void, std::string> deliver_code(const std::vector<std::string>& command, const CodeMail& mail,
                                              const std::atomic<bool>* stopping = nullptr);

}  // namespace quorvel::server
