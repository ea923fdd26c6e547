#include "platform/shared/fatal.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#ifdef QUORVEL_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace quorvel {

namespace {

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string file_name_only(const char* path) {
  std::string_view text = path ? path : "";
  auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// Names the frame from the dynamic symbol table: enough to read a trace from a
// build without debug information.
std::string describe_by_symbol(void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) != 0) {
    if (info.dli_sname != nullptr) return demangle(info.dli_sname);
    if (info.dli_fname != nullptr) return fmt::format("{:p} in {}", address, file_name_only(info.dli_fname));
  }
  return fmt::format("{:p}", address);
}

#ifdef QUORVEL_HAVE_LIBBACKTRACE

void on_frame_error(void*, const char*, int) {}

backtrace_state* symbol_state() {
  // Created once and kept: libbacktrace has no way to free its state, and
  // reading the debug information again for every report would be slow.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, on_frame_error, nullptr);
  return state;
}

struct FrameLines {
  std::vector<std::string> lines;
};

int on_frame_info(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* out = static_cast<FrameLines*>(data);
  if (function == nullptr && file == nullptr) return 0;
  std::string text = function ? demangle(function) : std::string("<unknown>");
  if (file != nullptr) text += fmt::format("\n             at {}:{}", file, line);
  out->lines.push_back(std::move(text));
  return 0;
}

std::vector<std::string> describe(void* address) {
  FrameLines out;
  if (backtrace_state* state = symbol_state()) {
    // A return address points after the call; one byte back lies inside it.
    backtrace_pcinfo(state, reinterpret_cast<std::uintptr_t>(address) - 1, on_frame_info, on_frame_error, &out);
  }
  if (out.lines.empty()) out.lines.push_back(describe_by_symbol(address));
  return out.lines;
}

#else

std::vector<std::string> describe(void* address) { return {describe_by_symbol(address)}; }

#endif

void default_fatal_handler(const FatalError& error) {
  const auto& where = error.where();
  std::string text = fmt::format("fatal error at {}:{}:{}:\n{}\n", where.file_name(), where.line(),
                                 where.column(), error.message().value_or("(no message)"));
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::atomic<FatalHandler> current_handler{&default_fatal_handler};

}  // namespace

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

FatalError fatal_error_from(std::exception_ptr error, std::source_location where) {
  try {
    std::rethrow_exception(error);
  } catch (const FatalError& fatal_error) {
    return fatal_error;
  } catch (const std::exception& other) {
    return FatalError(std::string(other.what()), where);
  } catch (...) {
    return FatalError(std::nullopt, where);
  }
}

std::string render_stack_trace(std::span<void* const> frames) {
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    for (const std::string& entry : describe(frames[i])) {
      if (!out.empty()) out += '\n';
      out += fmt::format("{:>4}: {}", i, entry);
    }
  }
  return out;
}

void set_fatal_handler(FatalHandler handler) { current_handler.store(handler ? handler : &default_fatal_handler); }

void report_fatal(const FatalError& error) { current_handler.load()(error); }

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace quorvel
