#include "main/scan_driver.hpp"

namespace quorvel {

// This build has no media library scan: nothing is imported and the preview
// list stays as it is.
boost::asio::awaitable<void> scan_directories(std::vector<std::string>, App&) { co_return; }

}  // namespace quorvel
