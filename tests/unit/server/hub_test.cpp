#include "server/hub.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>


#include "platform/linux/network.hpp"
#include "protocol/subprotocol.hpp"
#include "server/address.hpp"
#include "server/limits.hpp"
#include "unit/support/posted.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::TempDir;

// A connection that keeps what the hub sends it.
struct FakeConnection : Connection {
  std::vector<WsMessage> received;
  std::size_t largest_frame = 0;
  Bytes last_frame;
  bool closed = false;

  void send(Bytes frame) override {
    largest_frame = std::max(largest_frame, frame.size());
    last_frame = frame;
    auto message = decode_ws_message(frame);
    ASSERT_TRUE(message) << "the hub sent a frame that does not decode";
    received.push_back(std::move(*message));
  }
  void close() override { closed = true; }
  void resume() override { ++resumes; }
  std::size_t resumes = 0;

  template <class T>
  std::vector<T> responses() const {
    std::vector<T> out;
    for (const WsMessage& message : received) {
      if (const auto* response = std::get_if<WsMessage::Response>(&message.value)) {
        if (const auto* value = std::get_if<T>(&response->response.value)) out.push_back(*value);
      }
    }
    return out;
  }
  std::vector<WsMessage::Relay> relays() const {
    std::vector<WsMessage::Relay> out;
    for (const WsMessage& message : received) {
      if (const auto* relay = std::get_if<WsMessage::Relay>(&message.value)) out.push_back(*relay);
    }
    return out;
  }
};

Bytes request_frame(std::uint16_t id, ServerRequest request) {
  const WsMessage message{RequestEnvelope{id, {}, std::move(request)}};
  return encode_ws_messages(std::span(&message, 1));
}

struct Device {
  NewDevice row;
  std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
  SessionId session = 0;
};

struct HubFixture : ::testing::Test {
  TempDir dir;
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(1'800'000'000s);
  SteadyTime steady = SteadyTime(100s);
  Model model = Model::open(dir.file("server.db"), [this] { return wall; }).value();
  Hub hub{model, [this] { return steady; }};

  NewDevice sign_in(const EmailAddress& email) {
    wall += kAddressWindow;  // past the address's mail and wrong-code budgets
    const std::uint32_t code = model.request_code(email).value().value();
    DeviceDescriptor descriptor{"Desktop", DevicePlatform{DevicePlatformKind::Platform2, {}}, DeviceKind::Kind7};
    return model.submit_code(email, code, descriptor, "f").value().value();
  }

  std::optional<Admission> admit(const Bytes& token) {
    const std::vector<std::string> offered{signalling_subprotocol(token)};
    return hub.admit(offered);
  }

  Device connect(const EmailAddress& email) {
    Device device{sign_in(email)};
    device.session = connect(device.row, device.connection);
    return device;
  }
  SessionId connect(const NewDevice& row, std::shared_ptr<FakeConnection> connection) {
    auto admission = admit(row.token);
    EXPECT_TRUE(admission);
    auto session = hub.attach(*admission, "127.0.0.1:1", std::move(connection));
    EXPECT_TRUE(session);
    return session.value_or(0);
  }

  void say(const Device& device, std::uint16_t id, ServerRequest request) {
    const auto cost = hub.on_frame(device.session, request_frame(id, std::move(request)));
    ASSERT_TRUE(cost);
    ASSERT_EQ(cost->total(), 1u);
  }
  void relay(const Device& from, std::uint64_t to, Bytes payload) {
    say(from, 1, ServerRequest{ServerRequest::RelayToDevice{to, std::move(payload)}});
  }
};

TEST(SubprotocolToken, ReadsWhatTheProgramSendsAndNothingElse) {
  const Bytes token{0xfb, 0xff, 0x00, 0x10, 0x3e};  // base64 with '+', '/' and '='
  EXPECT_EQ(token_from_subprotocol(signalling_subprotocol(token)), token);
  for (const char* value : {"", "base64.bearer.authorization.", "other.prefix.AAAA", "base64.bearer.authorization.AAA",
                            "base64.bearer.authorization.A%3DAA", "base64.bearer.authorization.%4", "chat"}) {
    SCOPED_TRACE(value);
    auto read = token_from_subprotocol(value);
    EXPECT_TRUE(!read || read->empty());
  }
}

TEST_F(HubFixture, AdmitsOnlyValidTokensAndEchoesTheirValue) {
  const NewDevice device = sign_in({"alice", "example.org"});
  const std::vector<std::string> offered{"chat", signalling_subprotocol(Bytes(32, 7)),
                                         signalling_subprotocol(device.token)};
  auto admission = hub.admit(offered);
  ASSERT_TRUE(admission);
  EXPECT_EQ(admission->device.id, device.device_id);
  EXPECT_EQ(admission->subprotocol, offered[2]);
  EXPECT_FALSE(admit(Bytes(32, 7)));

  ASSERT_TRUE(model.sign_out(device.device_id).value());
  EXPECT_FALSE(admit(device.token)) << "a signed-out token stops working";
}

TEST_F(HubFixture, AccountInfoGrantsAndPing) {
  Device alice = connect({"alice", "example.org"});
  ASSERT_EQ(hub.on_frame(alice.session, Bytes{0x01, 0x00}).value().messages, 1u);  // one Ping
  ASSERT_EQ(alice.connection->received.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<WsMessage::Pong>(alice.connection->received[0].value));

  const EmailAddress bob{"bob", "example.org"};
  say(alice, 3, ServerRequest{ServerRequest::GrantAccess{std::nullopt, {}, GrantKind::Kind1, bob}});
  say(alice, 4, ServerRequest{ServerRequest::GetAccountInfo{}});
  auto infos = alice.connection->responses<AccountInfo>();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].email, (EmailAddress{"alice", "example.org"}));
  ASSERT_EQ(infos[0].access_grants.size(), 1u);
  EXPECT_EQ(infos[0].access_grants[0].email, bob);

  say(alice, 5, ServerRequest{ServerRequest::RevokeAccess{infos[0].access_grants[0].grant_id}});
  say(alice, 6, ServerRequest{ServerRequest::GetAccountInfo{}});
  infos = alice.connection->responses<AccountInfo>();
  EXPECT_TRUE(infos.back().access_grants.empty());
  const auto flags = alice.connection->responses<ServerResponse::FlagStatus>();
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_TRUE(flags[0].flag && flags[1].flag);
}

// An account with the most grants, each of the longest address, still gets
// its AccountInfo as one message the program takes; a grant beyond them, or
// of an address outside the grammar, is refused.
TEST_F(HubFixture, MostGrantsOfTheLongestAddressesFitOneMessage) {
  Device alice = connect({"alice", "example.org"});
  const std::string local(kMaxLocalPartBytes, 'u');
  const std::string domain = std::string(63, 'd') + "." + std::string(63, 'e') + "." + std::string(61, 'f');
  ASSERT_EQ(local.size() + 1 + domain.size(), kMaxAddressBytes);
  {
    // Written in one transaction beside the hub's connection: a thousand
    // grants one by one would wait for a thousand syncs.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("server.db").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::size_t i = 0; i < kMaxGrantsPerAccount; ++i) {
      std::string user = local;
      user.replace(0, 4, fmt::format("{:04}", i));
      const std::string sql = fmt::format(
          "INSERT INTO grants (account_id, user, domain, created) VALUES ({}, '{}', '{}', 1)", alice.row.account_id,
          user, domain);
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  say(alice, 1,
      ServerRequest{ServerRequest::GrantAccess{std::nullopt, {}, GrantKind::Kind1, EmailAddress{"one", "more.org"}}});
  say(alice, 2, ServerRequest{ServerRequest::GrantAccess{std::nullopt, {}, GrantKind::Kind1,
                                                         EmailAddress{local + "u", domain}}});
  say(alice, 3, ServerRequest{ServerRequest::GetAccountInfo{}});
  const auto flags = alice.connection->responses<ServerResponse::FlagStatus>();
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_FALSE(flags[0].flag) << "the account has its most grants";
  EXPECT_FALSE(flags[1].flag) << "a 255-byte address";
  const auto infos = alice.connection->responses<AccountInfo>();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].access_grants.size(), kMaxGrantsPerAccount);
  EXPECT_LT(alice.connection->largest_frame, kMaxQueuedBytes);
  EXPECT_LT(alice.connection->largest_frame, kWsMaxMessagePayload);
  EXPECT_LT(alice.connection->largest_frame, 300u * 1024) << "some 270 bytes a grant";
  EXPECT_FALSE(alice.connection->closed);
}

TEST_F(HubFixture, DevicesListsTheAccountsOtherDevicesWithTheirStatus) {
  const EmailAddress alice{"alice", "example.org"};
  Device desktop = connect(alice);
  Device laptop = connect(alice);
  const NewDevice offline = sign_in(alice);
  Device stranger = connect({"eve", "example.org"});

  say(desktop, 0, ServerRequest{ServerRequest::SetDeviceStatus{DeviceStatus::Available}});
  say(laptop, 0, ServerRequest{ServerRequest::SetDeviceStatus{DeviceStatus::Available}});
  // The laptop's arrival is announced to the available desktop, which offers
  // to it; the laptop itself is told nothing, so that only one side offers.
  EXPECT_TRUE(laptop.connection->responses<ServerResponse::Devices>().empty());
  ASSERT_EQ(desktop.connection->responses<ServerResponse::Devices>().size(), 1u);
  EXPECT_TRUE(stranger.connection->responses<ServerResponse::Devices>().empty());
  // Saying it again changes nothing and announces nothing.
  say(laptop, 0, ServerRequest{ServerRequest::SetDeviceStatus{DeviceStatus::Available}});
  ASSERT_EQ(desktop.connection->responses<ServerResponse::Devices>().size(), 1u);

  say(desktop, 9, ServerRequest{ServerRequest::ListDevices{}});
  const auto lists = desktop.connection->responses<ServerResponse::Devices>();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0], lists[1]);
  std::map<std::uint64_t, DeviceStatus> listed;
  for (const DeviceRecord& record : lists[0].devices) listed[record.device_id] = record.status;
  EXPECT_EQ(listed, (std::map<std::uint64_t, DeviceStatus>{{laptop.row.device_id, DeviceStatus::Available},
                                                           {offline.device_id, DeviceStatus::Status0}}))
      << "the asking device and other accounts' devices are left out";
}

TEST_F(HubFixture, RelayRule) {
  const EmailAddress alice_address{"alice", "example.org"};
  const EmailAddress bob_address{"bob", "example.org"};
  Device alice = connect(alice_address);
  Device alice_laptop = connect(alice_address);
  Device bob = connect(bob_address);
  Device eve = connect({"eve", "example.org"});
  // Alice grants Bob access.
  say(alice, 1, ServerRequest{ServerRequest::GrantAccess{std::nullopt, {}, GrantKind::Kind1, bob_address}});

  struct Case {
    const char* name;
    const Device& from;
    const Device& to;
    bool delivered;
  };
  const Case cases[] = {
      {"same account", alice, alice_laptop, true},
      {"granted account to the granting one", bob, alice, true},
      {"granting account to the granted one", alice, bob, false},
      {"stranger", eve, alice, false},
  };
  Bytes payload{0x00};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = c.to.connection->relays().size();
    relay(c.from, c.to.row.device_id, payload);
    const auto relays = c.to.connection->relays();
    ASSERT_EQ(relays.size(), before + (c.delivered ? 1 : 0));
    if (c.delivered) {
      EXPECT_EQ(relays.back().device_id, c.from.row.device_id) << "the sender's id comes from its connection";
      EXPECT_EQ(relays.back().payload, payload);
    }
    payload.push_back(static_cast<std::uint8_t>(payload.size()));
  }
  // To a device that is not connected: dropped, and nothing else happens.
  relay(alice, 424242, Bytes{1});
  EXPECT_FALSE(alice.connection->closed);
}

// A relay is written from the frame it came in: byte for byte the Relay
// frame the encoder makes, whether the frame holds it alone or beside other
// messages, and with the same refusals as the decoder.
TEST_F(HubFixture, RelayFramesAreTheEncodersAndCountAsRelays) {
  const EmailAddress address{"alice", "example.org"};
  Device alice = connect(address);
  Device laptop = connect(address);
  Bytes payload(70'000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  const WsMessage relayed{WsMessage::Relay{SenderKind::Device, alice.row.device_id, payload}};
  const WsMessage request{RequestEnvelope{9, {3, 4}, ServerRequest{ServerRequest::RelayToDevice{laptop.row.device_id, payload}}}};

  Bytes alone = encode_ws_messages(std::span(&request, 1));
  Bytes trailing = alone;
  trailing.push_back(0x55);  // bytes after the message are ignored, as the decoder does
  for (const Bytes& frame : {alone, trailing}) {
    laptop.connection->last_frame.clear();
    const auto cost = hub.on_frame(alice.session, frame);
    ASSERT_TRUE(cost);
    EXPECT_EQ(cost->relays, 1u);
    EXPECT_EQ(cost->messages, 0u);
    EXPECT_EQ(laptop.connection->last_frame, encode_server_frame(relayed));
  }

  const std::vector<WsMessage> mixed{WsMessage{WsMessage::Ping{}}, request};
  const auto cost = hub.on_frame(alice.session, encode_ws_messages(mixed));
  ASSERT_TRUE(cost);
  EXPECT_EQ(cost->relays, 1u);
  EXPECT_EQ(cost->messages, 1u);
  EXPECT_EQ(laptop.connection->last_frame, encode_server_frame(relayed));
  EXPECT_EQ(laptop.connection->relays().size(), 3u);

  Bytes truncated = alone;
  truncated.pop_back();
  EXPECT_FALSE(hub.on_frame(alice.session, truncated));
  EXPECT_EQ(laptop.connection->relays().size(), 3u);
}

// The relay rule's answers are kept in memory, and a grant or a revocation
// takes effect on the very next relay.
TEST_F(HubFixture, RelayRuleFollowsGrantChanges) {
  const EmailAddress bob_address{"bob", "example.org"};
  Device alice = connect({"alice", "example.org"});
  Device bob = connect(bob_address);
  const auto bob_to_alice = [&] {
    const std::size_t before = alice.connection->relays().size();
    relay(bob, alice.row.device_id, Bytes{1, 2, 3});
    return alice.connection->relays().size() > before;
  };
  EXPECT_FALSE(bob_to_alice());
  say(alice, 1, ServerRequest{ServerRequest::GrantAccess{std::nullopt, {}, GrantKind::Kind1, bob_address}});
  EXPECT_TRUE(bob_to_alice());
  EXPECT_TRUE(bob_to_alice());
  say(alice, 2, ServerRequest{ServerRequest::GetAccountInfo{}});
  const auto grant_id = alice.connection->responses<AccountInfo>().at(0).access_grants.at(0).grant_id;
  say(alice, 3, ServerRequest{ServerRequest::RevokeAccess{grant_id}});
  EXPECT_FALSE(bob_to_alice());
  say(alice, 4, ServerRequest{ServerRequest::GrantAccess{std::nullopt, {}, GrantKind::Kind1, bob_address}});
  EXPECT_TRUE(bob_to_alice());
}

TEST_F(HubFixture, NewerConnectionReplacesTheOlder) {
  Device first = connect({"alice", "example.org"});
  auto second = std::make_shared<FakeConnection>();
  const SessionId newer = connect(first.row, second);
  EXPECT_TRUE(first.connection->closed);
  EXPECT_FALSE(second->closed);
  // The old session's end does not unregister the new one.
  hub.detach(first.session);
  EXPECT_EQ(hub.statuses().count(first.row.device_id), 1u);
  ASSERT_EQ(hub.on_frame(newer, Bytes{0x01, 0x00}).value().messages, 1u);
  EXPECT_EQ(second->received.size(), 1u);
}

TEST_F(HubFixture, JunkFramesAreRefused) {
  Device alice = connect({"alice", "example.org"});
  // Too many messages, even of one byte each, are refused before decoding.
  Bytes many{0x65};  // a count of 101
  many.resize(1 + 101, 0x00);
  for (const Bytes& frame : {Bytes{}, Bytes{0x01}, Bytes{0x01, 0x07}, Bytes{0x02, 0x00},
                             Bytes{0x01, 0x02, 0x00, 0x00, 0x0c}, Bytes{0xff, 0xff}, many}) {
    EXPECT_FALSE(hub.on_frame(alice.session, frame));
  }
  EXPECT_TRUE(alice.connection->received.empty());
  // The most there may be are answered, and counted.
  Bytes most{0x64};  // a count of 100
  most.resize(1 + 100, 0x00);
  EXPECT_EQ(hub.on_frame(alice.session, most).value().messages, 100u);
  EXPECT_EQ(alice.connection->received.size(), 100u);
}

TEST_F(HubFixture, PingsSilentConnectionsAndClosesIdleOnes) {
  Device alice = connect({"alice", "example.org"});
  steady += kServerPingAfter;
  hub.tick();
  EXPECT_TRUE(alice.connection->received.empty()) << "not yet silent for longer than the limit";
  steady += 1s;
  hub.tick();
  ASSERT_EQ(alice.connection->received.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<WsMessage::Ping>(alice.connection->received[0].value));
  EXPECT_FALSE(alice.connection->closed);

  steady += kIdleTimeLimit;
  hub.tick();
  EXPECT_TRUE(alice.connection->closed) << "nothing heard for too long";
}

TEST_F(HubFixture, AdminOrders) {
  Device alice = connect({"alice", "example.org"});
  say(alice, 0, ServerRequest{ServerRequest::UploadBlock{5, Bytes{1, 2}, 3, UploadKind::Kind1,
                                                         DateTime::from_unix(1'700'000'000)}});
  ASSERT_TRUE(hub.request_block(alice.row.device_id, 9, BlockAction::Ack));
  ASSERT_TRUE(hub.push_block(alice.row.device_id, 5));
  EXPECT_FALSE(hub.push_block(alice.row.device_id, 6));
  EXPECT_FALSE(hub.request_block(777, 9, BlockAction::Ack));

  const auto orders = alice.connection->responses<ServerResponse::BlockRequests>();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].orders, (std::vector<BlockOrder>{{9, BlockAction::Ack}}));
  const auto pushed = alice.connection->responses<ServerResponse::BlockData>();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].content, (Bytes{1, 2}));
  EXPECT_EQ(pushed[0].reserved_model, 3);

  ASSERT_TRUE(hub.sign_out(alice.row.device_id));
  const auto updates = alice.connection->responses<ServerResponse::AccountTokenUpdate>();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TokenUpdate::SignOut>(updates[0].token.value));
  EXPECT_TRUE(alice.connection->closed);
  EXPECT_TRUE(hub.statuses().empty());
}

TEST_F(HubFixture, ConnectionsPerAccountAreBounded) {
  const EmailAddress alice{"alice", "example.org"};
  std::vector<Device> devices;
  for (std::size_t i = 0; i < kMaxConnectionsPerAccount; ++i) devices.push_back(connect(alice));
  Device one_more{sign_in(alice)};
  auto admission = admit(one_more.row.token);
  ASSERT_TRUE(admission);
  EXPECT_FALSE(hub.attach(*admission, "127.0.0.1:1", one_more.connection));
  // A device that is already connected may still replace its own connection.
  auto again = admit(devices[0].row.token);
  EXPECT_TRUE(hub.attach(*again, "127.0.0.1:2", std::make_shared<FakeConnection>()));
}

// The server's hub: changes go to a writer thread, whose reports the test
// runs as the event thread would. A frame whose change is with the writer
// holds the rest of itself and the connection's next read; its answer, and
// the answers after it, come once the change is committed, in order, and
// what is asked after a change sees it.
TEST_F(HubFixture, ChangesWaitForTheWriterAndWhatFollowsSeesThem) {
  Model reads = Model::open(dir.file("server.db"), [this] { return wall; }).value();
  quorvel::testing::Posted posted;
  DatabaseWriter writer(Model::open(dir.file("server.db"), [this] { return wall; }).value(), posted.poster());
  Hub threaded(reads, [this] { return steady; }, &writer);
  const auto run_until = [&](const std::function<bool()>& done) { posted.run_until(done); };

  const NewDevice row = sign_in({"alice", "example.org"});
  auto connection = std::make_shared<FakeConnection>();
  const std::vector<std::string> offered{signalling_subprotocol(row.token)};
  const SessionId session = threaded.attach(threaded.admit(offered).value(), "127.0.0.1:1", connection).value();
  const EmailAddress bob{"bob", "b.org"};
  const std::vector<WsMessage> frame{
      WsMessage{RequestEnvelope{2, {}, ServerRequest{ServerRequest::GrantAccess{std::nullopt, {}, GrantKind::Kind1, bob}}}},
      WsMessage{RequestEnvelope{3, {}, ServerRequest{ServerRequest::GetAccountInfo{}}}},
      WsMessage{WsMessage::Ping{}}};
  const auto cost = threaded.on_frame(session, encode_ws_messages(std::span(frame)));
  ASSERT_TRUE(cost);
  EXPECT_TRUE(cost->busy);
  EXPECT_TRUE(connection->received.empty()) << "an answer went before its change was committed";
  EXPECT_EQ(connection->resumes, 0u);

  run_until([&] { return connection->resumes > 0; });
  ASSERT_EQ(connection->resumes, 1u);
  ASSERT_EQ(connection->received.size(), 3u);
  const auto flags = connection->responses<ServerResponse::FlagStatus>();
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_TRUE(flags[0].flag);
  const auto infos = connection->responses<AccountInfo>();
  ASSERT_EQ(infos.size(), 1u);
  ASSERT_EQ(infos[0].access_grants.size(), 1u) << "the account info did not see the grant before it";
  EXPECT_EQ(infos[0].access_grants[0].email, bob);
  EXPECT_TRUE(std::holds_alternative<WsMessage::Pong>(connection->received[2].value)) << "out of order";
  EXPECT_GE(writer.commits(), 1u);

  // A frame with nothing to change is handled at once.
  const auto ping = threaded.on_frame(session, Bytes{0x01, 0x00});
  ASSERT_TRUE(ping);
  EXPECT_FALSE(ping->busy);
  EXPECT_EQ(connection->received.size(), 4u);

  // The connection ends while its change is with the writer: its report finds nobody.
  const Bytes ack = request_frame(0, ServerRequest{ServerRequest::BlockAck{AckKind::Kind0, 7}});
  ASSERT_TRUE(threaded.on_frame(session, ack).value().busy);
  threaded.detach(session);
  writer.stop();
  run_until([&] { return posted.empty(); });
  EXPECT_EQ(connection->received.size(), 4u);
}

// Each connection within its own message budget, the devices of one account
// together still meet the account's write budget; another account's do not.
TEST_F(HubFixture, AnAccountsDevicesShareOneWriteBudget) {
  std::vector<Device> devices;
  for (int i = 0; i < 3; ++i) devices.push_back(connect({"alice", "example.org"}));
  Device other = connect({"bob", "example.org"});
  const Bytes ack = request_frame(0, ServerRequest{ServerRequest::BlockAck{AckKind::Kind0, 7}});
  std::chrono::nanoseconds waited{0};
  std::size_t sent = 0;
  for (std::size_t i = 0; i < kMessageBurst - 1; ++i) {
    for (const Device& device : devices) {
      const auto cost = hub.on_frame(device.session, ack);
      ASSERT_TRUE(cost);
      ++sent;
      if (sent <= kAccountWriteBurst) {
        EXPECT_EQ(cost->account_wait.count(), 0) << sent;
      }
      waited = std::max(waited, cost->account_wait);
    }
  }
  EXPECT_GT(sent, kAccountWriteBurst);
  EXPECT_GE(waited, std::chrono::nanoseconds(std::chrono::seconds(1)) / kAccountWritesPerSecond *
                        (sent - kAccountWriteBurst - 1));
  const auto cost = hub.on_frame(other.session, ack);
  ASSERT_TRUE(cost);
  EXPECT_EQ(cost->account_wait.count(), 0);
}

}  // namespace
}  // namespace quorvel::server
