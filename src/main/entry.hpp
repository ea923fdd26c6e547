#pragma once
// Process entry: preparing the process, keeping its arguments, and running
// the main flow on the runtime.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorvel {

// Reopens each of the descriptors 0, 1 and 2 that is closed on /dev/null, so
// that no file the program opens later can take their place, and ignores
// SIGPIPE, so that writing to a closed pipe or socket fails with an error
// instead of ending the process, and raises the descriptor limit to its hard
// limit.
void prepare_process();

void set_process_arguments(int argc, char** argv);
const std::vector<std::string>& process_arguments();

// Builds the runtime (one worker per processor, a blocking pool) and runs the
// main flow (`run_cli` unless told otherwise) on it. Returns when the main flow
// has returned; a fatal error in it is reported and ends the process with
// status 101.
void start_runtime(std::function<boost::asio::awaitable<void>()> main_flow = {});

}  // namespace quorvel
