#pragma once
// The fatal-error report that every command installs: the error's text, where
// it was raised and the stack at the raise, printed on standard output.

#include <string>

#include "platform/shared/fatal.hpp"

namespace quorvel {

// "[error] Panic occurred: TEXT at (FILE:LINE:COLUMN)\n\n" followed by the stack
// trace and a newline; FILE is the bare file name. An error without text reads
// "Unknown panic occurred at (...)" instead.
std::string format_panic_report(const FatalError& error);

// Prints the report in one write while holding the lock of standard output, so
// that it never interleaves with another report or line.
void report_panic(const FatalError& error);

// Makes `report_panic` the process-wide fatal-error handler. Installing it
// again changes nothing.
void install_panic_report();

}  // namespace quorvel
