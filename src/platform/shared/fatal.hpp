#pragma once
// The one way the code stops on a condition it treats as impossible: `fatal`
// throws a FatalError that carries the text, where it was raised and the stack
// at that point. Task roots catch it and hand it to the fatal-error report.

#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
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

}  // namespace quorvel
