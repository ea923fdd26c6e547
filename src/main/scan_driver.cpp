#include "main/scan_driver.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "imports/manager.hpp"
#include "platform/linux/memory.hpp"
#include "platform/shared/fatal.hpp"
#include "platform/linux/runtime.hpp"

namespace quorvel {

boost::asio::awaitable<void> scan_directories(std::vector<std::string> directories, App& app) {
  // The walk, the readers and every ffprobe/ffmpeg run block: keep them off
  // the runtime's workers so the rest of the program stays responsive.
  auto result = co_await run_blocking([&]() -> std::expected<ImportRunReport, ImportRunError> {
    // A sign-out that begins while the scan runs stops it after the file at
    // hand, and then waits for it to let the data folder go; a scan after a
    // sign-out writes nothing into the emptied data folder.
    auto folder = app.lock_data_folder_for_writing();
    if (app.signed_out()) return ImportRunReport{};
    auto report =
        import_directories(directories, app.connection(), app.media_library, [&app] { return app.signed_out(); });
    // The scan's rows and lists are freed by now; the process goes on serving
    // with much less.
    release_free_memory();
    return report;
  });
  if (!result) {
    std::fflush(stdout);
    fmt::print(stderr, "[error] {}\n", result.error().message());
    std::fflush(stderr);
    end_process(1);
  }
}

}  // namespace quorvel
