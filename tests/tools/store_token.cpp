// Stores a credential token in the data folder of XDG_DATA_HOME through the
// program's own storage code, as a sign-in would, so that end-to-end tests
// can start commands that need one.
//
//   store_token TOKEN

#include <cstdio>

#include <fmt/format.h>

#include "db/sql.hpp"
#include "db/sync.hpp"
#include "storage/settings.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc != 2) {
    fmt::print(stderr, "usage: store_token TOKEN\n");
    return 2;
  }
  OpenedCatalogue opened = open_catalogue();
  if (auto started = start_storage(opened); !started) {
    fmt::print(stderr, "store_token: the storage does not start: {}\n", started.error().message);
    return 1;
  }
  const std::string_view text(argv[1]);
  const Bytes token(text.begin(), text.end());
  if (auto stored = store_account_token(opened.catalogue.connection, token); !stored) {
    fmt::print(stderr, "store_token: the token is not stored: {}\n", stored.error().message);
    return 1;
  }
  return 0;
}
