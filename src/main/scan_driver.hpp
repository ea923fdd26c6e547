#pragma once
// The scan that `run` starts for the folders given with -d/--directory.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"

namespace quorvel {

// Imports the media files of `directories` (non-empty, in command-line order)
// into the catalogue, writes the record lists and the head file back and
// appends a preview for every track and show of the catalogue to the App's
// preview list. Completes when all of that is done.
boost::asio::awaitable<void> scan_directories(std::vector<std::string> directories, App& app);

}  // namespace quorvel
