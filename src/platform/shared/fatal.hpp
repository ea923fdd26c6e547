#pragma once
// The ways the program stops. `fatal` is for a condition the code treats as
// impossible: it throws a FatalError that carries the text, where it was
// raised and the stack at that point. Task roots and the main flow catch it and
// hand it to `report_fatal`, which prints it through the installed handler.
// `end_process` is the one way to end the process at once with a status.

#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <vector>

namespace quorvel {

class FatalError : public std::exception {
 public:
  FatalError(std::optional<std::string> message, std::source_location where);

  // The text given when the error was raised; absent when it carried none.
  const std::optional<std::string>& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }
  // Return addresses of the raising thread's stack, innermost first.
  const std::vector<void*>& frames() const noexcept { return frames_; }
  const char* what() const noexcept override;

 private:
  std::optional<std::string> message_;
  std::source_location where_;
  std::vector<void*> frames_;
};

[[noreturn]] void fatal(std::string text,
                        std::source_location where = std::source_location::current());

// The error that a task root reports for an exception that is not a
// FatalError: its text when it has one, raised at `where`.
FatalError fatal_error_from(std::exception_ptr error,
                            std::source_location where = std::source_location::current());

// Renders return addresses one entry per frame, numbered from 0, with function
// names and, where debug information allows, file and line. No trailing newline.
std::string render_stack_trace(std::span<void* const> frames);

using FatalHandler = void (*)(const FatalError&);

// Makes `handler` the process-wide handler of fatal errors, replacing the one
// before it (at first the default handler).
void set_fatal_handler(FatalHandler handler);

// Hands `error` to the current handler. Before any handler is installed the
// default one writes a short notice to standard error.
void report_fatal(const FatalError& error);

// Flushes what has been printed and ends the process with `status` at once:
// no destructors, no waiting for tasks.
[[noreturn]] void end_process(int status);

}  // namespace quorvel
