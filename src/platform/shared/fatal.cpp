#include "platform/shared/fatal.hpp"

#include <execinfo.h>

namespace quorvel {

FatalError::FatalError(std::optional<std::string> message, std::source_location where)
    : message_(std::move(message)), where_(where) {
  // Captured here, at the raise, so the report shows where things went wrong
  // rather than where the error was caught.
  void* buffer[64];
  int count = ::backtrace(buffer, 64);
  // Skip this constructor's own frame.
  for (int i = 1; i < count; ++i) frames_.push_back(buffer[i]);
}

const char* FatalError::what() const noexcept {
  return message_ ? message_->c_str() : "unknown fatal error";
}

void fatal(std::string text, std::source_location where) {
  throw FatalError(std::move(text), where);
}

}  // namespace quorvel
