#include "main/scan_driver.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "imports/manager.hpp"
#include "platform/shared/fatal.hpp"
#include "platform/linux/runtime.hpp"

namespace quorvel {

boost::asio::awaitable<void> scan_directories(std::vector<std::string> directories, App& app) {
  // The walk, the readers and every ffprobe/ffmpeg run block: keep them off
  // the runtime's workers so the rest of the program stays responsive.
  auto result = co_await run_blocking(
      [&] { return import_directories(directories, app.connection(), app.media_library); });
  if (!result) {
    std::fflush(stdout);
    fmt::print(stderr, "[error] {}\n", result.error());
    std::fflush(stderr);
    end_process(1);
  }
}

}  // namespace quorvel
