#include "main/entry.hpp"
#include "platform/shared/fatal.hpp"

int main(int argc, char** argv) {
  quorvel::prepare_process();
  quorvel::set_process_arguments(argc, argv);
  quorvel::start_runtime();
  // Tasks may still be running on the runtime's threads; ending here skips the
  // static destructors they could still be using.
  quorvel::end_process(0);
}
