#include "server/model.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "server/limits.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::TempDir;

const EmailAddress kAlice{"alice", "example.org"};
const EmailAddress kBob{"bob", "example.org"};

DeviceDescriptor desktop(std::string name = "Desktop") {
  return DeviceDescriptor{std::move(name), DevicePlatform{DevicePlatformKind::Platform2, {}}, DeviceKind::Kind7};
}

// A database in a fresh folder, on a clock the test moves by hand.
struct ModelFixture : ::testing::Test {
  TempDir dir;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1'800'000'000s);
  // Small bounds, reached in a few steps.
  ModelLimits limits{.grants = 3, .devices = 3, .blocks = 2, .stored_bytes = 10};
  Model model = open();

  Model open() {
    auto opened = Model::open(dir.file("server.db"), [this] { return now; }, limits);
    if (!opened) throw std::runtime_error(opened.error().message);
    return std::move(*opened);
  }

  std::uint32_t code_for(const EmailAddress& email) {
    auto code = model.request_code(email);
    EXPECT_TRUE(code && *code);
    return code && *code ? **code : 0;
  }

  NewDevice sign_in(const EmailAddress& email, std::string name = "Desktop") {
    const std::uint32_t code = code_for(email);
    auto device = model.submit_code(email, code, desktop(std::move(name)), "f1ng3rpr1nt");
    EXPECT_TRUE(device && *device);
    now += kCodeInterval;  // the next code for the address may be asked for
    return device && *device ? **device : NewDevice{};
  }
};

TEST_F(ModelFixture, DatabaseFileIsOwnerOnly) {
  struct stat info {};
  ASSERT_EQ(::stat(dir.file("server.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ModelFixture, RightCodeCreatesAccountAndDeviceWithWorkingToken) {
  const NewDevice device = sign_in(kAlice);
  EXPECT_NE(device.device_id, 0u);
  EXPECT_LT(device.device_id, 1ull << 63);
  EXPECT_GE(device.token.size(), 32u);

  auto found = model.device_for_token(device.token);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, device.device_id);
  EXPECT_EQ((*found)->descriptor.name, "Desktop");
  EXPECT_EQ((*found)->fingerprint, "f1ng3rpr1nt");
  auto account = model.account((*found)->account_id);
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->email, kAlice);

  // A second sign-in of the same address is a second device of the same account.
  const NewDevice second = sign_in(kAlice, "Laptop");
  EXPECT_EQ(second.account_id, device.account_id);
  EXPECT_NE(second.device_id, device.device_id);
  EXPECT_NE(second.token, device.token);
  auto devices = model.devices_of(device.account_id);
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->size(), 2u);
}

TEST_F(ModelFixture, TokensAreNotStoredInTheClear) {
  const NewDevice device = sign_in(kAlice);
  std::ifstream in(dir.file("server.db"), std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  std::ifstream wal(dir.file("server.db-wal"), std::ios::binary);
  file.append((std::istreambuf_iterator<char>(wal)), {});
  const std::string token(device.token.begin(), device.token.end());
  EXPECT_EQ(file.find(token), std::string::npos);
}

TEST_F(ModelFixture, UnknownAndEmptyTokensFindNothing) {
  sign_in(kAlice);
  for (const Bytes& token : {Bytes{}, Bytes(32, 0), Bytes{1, 2, 3}}) {
    auto found = model.device_for_token(token);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
  }
}

TEST_F(ModelFixture, CodeRefusals) {
  struct Case {
    const char* name;
    std::chrono::seconds wait;  // after the code is made
    int wrong_tries;            // before the right code
    std::optional<CodeRefusal> outcome;
  };
  const Case cases[] = {
      {"right at once", 0s, 0, std::nullopt},
      {"right just before expiry", kCodeLifetime - 1s, 0, std::nullopt},
      {"expired", kCodeLifetime, 0, CodeRefusal::Expired},
      {"right after four wrong", 0s, 4, std::nullopt},
      {"used up by five wrong", 0s, 5, CodeRefusal::NoCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now += kCodeInterval;
    const std::uint32_t code = code_for(kAlice);
    now += c.wait;
    for (int i = 0; i < c.wrong_tries; ++i) {
      auto wrong = model.submit_code(kAlice, (code + 1) % kCodeModulus, desktop(), "f");
      ASSERT_TRUE(wrong && !*wrong);
      EXPECT_EQ(wrong->error(), CodeRefusal::Wrong);
    }
    auto right = model.submit_code(kAlice, code, desktop(), "f");
    ASSERT_TRUE(right);
    if (c.outcome) {
      ASSERT_FALSE(*right);
      EXPECT_EQ(right->error(), *c.outcome);
    } else {
      EXPECT_TRUE(*right);
    }
  }
}

TEST_F(ModelFixture, CodeWorksOnceAndOnlyForItsAddress) {
  const std::uint32_t code = code_for(kAlice);
  auto other = model.submit_code(kBob, code, desktop(), "f");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->error(), CodeRefusal::NoCode);
  ASSERT_TRUE(model.submit_code(kAlice, code, desktop(), "f").value());
  auto again = model.submit_code(kAlice, code, desktop(), "f");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error(), CodeRefusal::NoCode);
}

TEST_F(ModelFixture, OneCodePerAddressPerMinute) {
  const std::uint32_t first = code_for(kAlice);
  now += kCodeInterval - 1s;
  auto soon = model.request_code(kAlice);
  ASSERT_TRUE(soon);
  EXPECT_FALSE(*soon) << "no second code within the minute";
  EXPECT_TRUE(model.request_code(kBob).value()) << "another address is not held up";

  now += 1s;
  const std::uint32_t second = code_for(kAlice);
  // The new code replaces the old one (unless they happen to be equal).
  if (second != first) {
    auto old = model.submit_code(kAlice, first, desktop(), "f");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->error(), CodeRefusal::Wrong);
  }
  EXPECT_TRUE(model.submit_code(kAlice, second, desktop(), "f").value());
}

TEST_F(ModelFixture, NumbersOverSixDigitsNeverMatch) {
  const std::uint32_t code = code_for(kAlice);
  auto longer = model.submit_code(kAlice, code + kCodeModulus, desktop(), "f");
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->error(), CodeRefusal::Wrong);
}

TEST_F(ModelFixture, DroppedCodeNoLongerWorks) {
  const std::uint32_t code = code_for(kAlice);
  ASSERT_TRUE(model.drop_code(kAlice));
  EXPECT_EQ(model.submit_code(kAlice, code, desktop(), "f")->error(), CodeRefusal::NoCode);
  EXPECT_TRUE(model.request_code(kAlice).value()) << "a dropped code does not hold up the next one";
}

TEST_F(ModelFixture, SignOutStopsTheTokenAndKeepsTheDevice) {
  const NewDevice device = sign_in(kAlice);
  ASSERT_TRUE(model.sign_out(device.device_id).value());
  EXPECT_FALSE(model.device_for_token(device.token).value());
  auto row = model.device(device.device_id);
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->signed_out);
  EXPECT_FALSE(model.sign_out(12345).value());
}

TEST_F(ModelFixture, Grants) {
  const NewDevice device = sign_in(kAlice);
  const std::int64_t account = device.account_id;
  EXPECT_EQ(model.add_grant(account, kBob).value(), GrantChange::Added);
  EXPECT_EQ(model.add_grant(account, kBob).value(), GrantChange::AlreadyThere);
  EXPECT_EQ(model.add_grant(account, EmailAddress{"Bob", "example.org"}).value(), GrantChange::Added)
      << "addresses match exactly";
  EXPECT_EQ(model.add_grant(account, std::nullopt).value(), GrantChange::Added);
  auto grants = model.grants_of(account);
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 3u);
  EXPECT_EQ((*grants)[0].email, kBob);
  EXPECT_FALSE((*grants)[2].email);

  EXPECT_TRUE(model.grants_access(account, kBob).value());
  EXPECT_FALSE(model.grants_access(account, EmailAddress{"bob", "Example.org"}).value());

  const NewDevice other = sign_in(kBob);
  EXPECT_FALSE(model.revoke_grant(other.account_id, (*grants)[0].id).value()) << "only the account's own grants";
  EXPECT_TRUE(model.revoke_grant(account, (*grants)[0].id).value());
  EXPECT_FALSE(model.revoke_grant(account, (*grants)[0].id).value());
  EXPECT_FALSE(model.grants_access(account, kBob).value());
}

TEST_F(ModelFixture, GrantsAreBounded) {
  const std::int64_t account = sign_in(kAlice).account_id;
  for (std::size_t i = 0; i < limits.grants; ++i) {
    ASSERT_EQ(model.add_grant(account, EmailAddress{fmt::format("u{}", i), "example.org"}).value(), GrantChange::Added);
  }
  EXPECT_EQ(model.add_grant(account, EmailAddress{"one", "more.org"}).value(), GrantChange::TooMany);
}

TEST_F(ModelFixture, DevicesAreBoundedAndSignedOutOnesDoNotCount) {
  const NewDevice first = sign_in(kAlice);
  for (std::size_t i = 1; i < limits.devices; ++i) sign_in(kAlice);
  const std::uint32_t code = code_for(kAlice);
  auto refused = model.submit_code(kAlice, code, desktop(), "f");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), CodeRefusal::TooManyDevices);
  ASSERT_TRUE(model.sign_out(first.device_id).value());
  EXPECT_TRUE(model.submit_code(kAlice, code, desktop(), "f").value()) << "the code is still good";
}

TEST_F(ModelFixture, RelayRule) {
  const NewDevice alice = sign_in(kAlice);
  const NewDevice bob = sign_in(kBob);
  const EmailAddress carol{"carol", "example.org"};
  const NewDevice carol_device = sign_in(carol);
  // Alice grants Bob: Bob's devices may reach Alice's, not the other way.
  ASSERT_EQ(model.add_grant(alice.account_id, kBob).value(), GrantChange::Added);
  const AccountRow alice_account{alice.account_id, kAlice};
  const AccountRow bob_account{bob.account_id, kBob};
  const AccountRow carol_account{carol_device.account_id, carol};
  struct Case {
    const char* name;
    const AccountRow& sender;
    std::int64_t target;
    bool allowed;
  };
  const Case cases[] = {
      {"own account", alice_account, alice.account_id, true},
      {"granted by the target", bob_account, alice.account_id, true},
      {"the granting side to the granted", alice_account, bob.account_id, false},
      {"no grant", carol_account, alice.account_id, false},
      {"no grant either way", bob_account, carol_device.account_id, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay_allowed(model, c.sender, c.target).value(), c.allowed);
  }
}

TEST_F(ModelFixture, BlocksKeepTheLatestUploadAndTheirBound) {
  const NewDevice device = sign_in(kAlice);
  ServerRequest::UploadBlock upload{7, Bytes{1, 2, 3}, 4, UploadKind::Kind1, DateTime::from_unix(1'700'000'000)};
  ASSERT_EQ(model.store_block(device.account_id, device.device_id, upload).value(), BlockStore::Stored);
  upload.content = Bytes{9};
  upload.reserved_model = 5;
  ASSERT_EQ(model.store_block(device.account_id, device.device_id, upload).value(), BlockStore::Stored);
  auto block = model.block(device.account_id, 7);
  ASSERT_TRUE(block && *block);
  EXPECT_EQ((*block)->content, Bytes{9});
  EXPECT_EQ((*block)->reserved_model, 5);
  EXPECT_EQ((*block)->last_modified_date, DateTime::from_unix(1'700'000'000));
  EXPECT_FALSE(model.block(device.account_id, 8).value());
  EXPECT_FALSE(model.block(device.account_id + 1, 7).value()) << "blocks are per account";

  // Bytes: block 7 holds 1 of the 10; replacing it counts its new size only.
  upload.block_id = 8;
  upload.content = Bytes(10, 0);
  EXPECT_EQ(model.store_block(device.account_id, device.device_id, upload).value(), BlockStore::OverLimit);
  EXPECT_FALSE(model.block(device.account_id, 8).value());
  upload.block_id = 7;
  EXPECT_EQ(model.store_block(device.account_id, device.device_id, upload).value(), BlockStore::Stored);
  // Block ids: 7 and 8 fit, a third does not.
  upload.content = Bytes{1};
  upload.block_id = 8;
  EXPECT_EQ(model.store_block(device.account_id, device.device_id, upload).value(), BlockStore::OverLimit)
      << "block 7 now holds all ten bytes";
  upload.block_id = 7;
  ASSERT_EQ(model.store_block(device.account_id, device.device_id, upload).value(), BlockStore::Stored);
  upload.block_id = 8;
  ASSERT_EQ(model.store_block(device.account_id, device.device_id, upload).value(), BlockStore::Stored);
  upload.block_id = 9;
  EXPECT_EQ(model.store_block(device.account_id, device.device_id, upload).value(), BlockStore::OverLimit);

  ASSERT_TRUE(model.ack_block(device.account_id, device.device_id, ServerRequest::BlockAck{AckKind::Kind0, 7}));
  EXPECT_EQ(model.block_acks(device.account_id, 7).value(), std::vector<std::uint64_t>{device.device_id});
}

TEST_F(ModelFixture, ReopenedDatabaseHasEverything) {
  const NewDevice device = sign_in(kAlice);
  ASSERT_EQ(model.add_grant(device.account_id, kBob).value(), GrantChange::Added);
  ServerRequest::UploadBlock upload{3, Bytes{5, 6}, 0, UploadKind::Kind1, DateTime::from_unix(1'700'000'000)};
  ASSERT_EQ(model.store_block(device.account_id, device.device_id, upload).value(), BlockStore::Stored);
  const std::uint32_t pending = code_for(kBob);

  // Another connection on the same file sees it all at once, as a restarted
  // server (or an admin command) does: every change was committed before it
  // was answered.
  Model reopened = open();
  auto found = reopened.device_for_token(device.token);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, device.device_id);
  EXPECT_TRUE(reopened.grants_access(device.account_id, kBob).value());
  EXPECT_EQ(reopened.block(device.account_id, 3).value()->content, (Bytes{5, 6}));
  EXPECT_TRUE(reopened.submit_code(kBob, pending, desktop(), "f").value());
}

}  // namespace
}  // namespace quorvel::server
