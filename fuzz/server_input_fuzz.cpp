// What quorvel-server reads from its clients, against a real database: the
// first byte picks the reader (0 an upgrade's subprotocol value, 1 a sign-in
// body, 2 a signalling frame of a connected device, 3 the same frame from a
// device of another account). Nothing may crash, and a frame that the codec
// accepts must never close the connection.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "protocol/subprotocol.hpp"
#include "server/hub.hpp"
#include "server/limits.hpp"
#include "server/model.hpp"
#include "server/signin.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::server;

struct NullConnection : Connection {
  void send(Bytes) override {}
  void close() override {}
};

struct World {
  std::string dir;
  std::unique_ptr<Model> model;
  std::unique_ptr<Hub> hub;
  std::unique_ptr<SignIn> sign_in;
  std::vector<SessionId> sessions;

  World() {
    char pattern[] = "/tmp/quorvel-server-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    auto clock = [] { return std::chrono::system_clock::now(); };
    auto steady = [] { return std::chrono::steady_clock::now(); };
    model = std::make_unique<Model>(Model::open(dir + "/server.db", clock).value());
    hub = std::make_unique<Hub>(*model, steady);
    sign_in = std::make_unique<SignIn>(*model, AllowList({"*"}), steady);
    for (const char* user : {"alice", "bob"}) {
      const EmailAddress email{user, "example.org"};
      const std::uint32_t code = model->request_code(email).value().value();
      const NewDevice device = model->submit_code(email, code, DeviceDescriptor{}, "f").value().value();
      const std::vector<std::string> offered{signalling_subprotocol(device.token)};
      sessions.push_back(hub->attach(hub->admit(offered).value(), "fuzz", std::make_shared<NullConnection>()).value());
    }
  }
  ~World() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  const ByteView input = quorvel::fuzz::input_bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const std::string value(input.begin(), input.end());
      if (auto token = token_from_subprotocol(value)) {
        // What it reads is what the program's writer would have sent for it.
        if (token_from_subprotocol(quorvel::signalling_subprotocol(*token)) != token) std::abort();
      }
      break;
    }
    case 1: {
      // Many remote addresses, so that the per-address bound does not stop
      // most inputs before they are read.
      static std::uint32_t count = 0;
      ++count;
      (void)world.sign_in->answer(input, std::to_string(count % 5000));
      break;
    }
    default: {
      const SessionId session = world.sessions[data[0] % 4 - 2];
      const bool decodes = decode_client_frame(input).has_value();
      const bool kept = world.hub->on_frame(session, input).has_value();
      if (decodes && input.size() <= kMaxMessagesPerFrame && !kept) std::abort();
      break;
    }
  }
  return 0;
}
