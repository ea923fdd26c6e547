#include "server/model.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include <fstream>
#include <iterator>

#include "server/limits.hpp"
#include "server/secrets.hpp"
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
  Bytes key = Bytes(kCodeKeyBytes, 7);
  Model model = open();

  Model model_open_with(Bytes code_key) {
    auto opened = Model::open(dir.file("server.db"), [this] { return now; }, limits, std::move(code_key));
    if (!opened) throw std::runtime_error(opened.error().message);
    return std::move(*opened);
  }

  Model open() {
    auto opened = Model::open(dir.file("server.db"), [this] { return now; }, limits, key);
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
  EXPECT_EQ(model.add_grant(account, EmailAddress{"Bob", "Example.org"}).value(), GrantChange::AlreadyThere)
      << "addresses match without case";
  EXPECT_EQ(model.add_grant(account, std::nullopt).value(), GrantChange::Added);
  auto grants = model.grants_of(account);
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 2u);
  EXPECT_EQ((*grants)[0].email, kBob);
  EXPECT_FALSE((*grants)[1].email);

  EXPECT_TRUE(model.grants_access(account, kBob).value());
  EXPECT_TRUE(model.grants_access(account, EmailAddress{"BOB", "example.ORG"}).value());
  EXPECT_FALSE(model.grants_access(account, EmailAddress{"bobby", "example.org"}).value());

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


TEST_F(ModelFixture, WrongCodeBudgetHoldsAcrossCodesAndRestartsUntilItsWindowPasses) {
  // Five wrong tries spend a code; the next code does not start the count again.
  std::uint32_t code = code_for(kAlice);
  for (std::uint32_t i = 0; i < kCodeTries; ++i) {
    ASSERT_EQ(model.submit_code(kAlice, (code + 1) % kCodeModulus, desktop(), "f")->error(), CodeRefusal::Wrong);
  }
  now += kCodeInterval;
  code = code_for(kAlice);
  for (std::uint32_t i = kCodeTries; i < kWrongCodesPerWindow; ++i) {
    ASSERT_EQ(model.submit_code(kAlice, (code + 1) % kCodeModulus, desktop(), "f")->error(), CodeRefusal::Wrong);
  }
  // The budget is spent: even the right code of a live code is refused, and
  // no new code is made; a restart changes nothing, another address is free.
  EXPECT_EQ(model.submit_code(kAlice, code, desktop(), "f")->error(), CodeRefusal::TooManyWrong);
  now += kCodeInterval;
  EXPECT_EQ(model.request_code(kAlice)->error(), CodeMailRefusal::TooManyWrong);
  Model restarted = open();
  EXPECT_EQ(restarted.request_code(kAlice)->error(), CodeMailRefusal::TooManyWrong);
  EXPECT_TRUE(restarted.request_code(kBob).value());

  now += kAddressWindow;
  auto fresh = restarted.request_code(kAlice);
  ASSERT_TRUE(fresh && *fresh) << "the window has passed";
  EXPECT_TRUE(restarted.submit_code(kAlice, **fresh, desktop(), "f").value());
}

TEST_F(ModelFixture, CodeMailsPerAddressAreBounded) {
  for (std::uint32_t i = 0; i < kCodeMailsPerWindow; ++i) {
    code_for(kAlice);
    now += kCodeInterval - 1s;
    EXPECT_EQ(model.request_code(kAlice)->error(), CodeMailRefusal::Pending) << "the last code still works";
    now += 1s;
  }
  EXPECT_EQ(model.request_code(kAlice)->error(), CodeMailRefusal::TooManyMails);

  // A mail that was not sent does not count.
  now += kAddressWindow;
  const std::uint32_t code = code_for(kAlice);
  ASSERT_TRUE(model.drop_code(kAlice));
  EXPECT_EQ(model.submit_code(kAlice, code, desktop(), "f")->error(), CodeRefusal::NoCode);
  for (std::uint32_t i = 0; i < kCodeMailsPerWindow; ++i) {
    code_for(kAlice);
    now += kCodeInterval;
  }

  // A used code lets the next device ask at once; one spent by wrong tries
  // holds the next mail for the minute.
  now += kAddressWindow;
  const std::uint32_t used = code_for(kBob);
  ASSERT_TRUE(model.submit_code(kBob, used, desktop(), "f").value());
  const std::uint32_t next = code_for(kBob);
  for (std::uint32_t i = 0; i < kCodeTries; ++i) model.submit_code(kBob, (next + 1) % kCodeModulus, desktop(), "f");
  EXPECT_EQ(model.request_code(kBob)->error(), CodeMailRefusal::TooSoon);
}

TEST_F(ModelFixture, SweepRemovesExpiredCodesAndPassedLimits) {
  code_for(kAlice);
  now += kCodeLifetime - 1s;
  code_for(kBob);
  const auto rows = [&](const char* table) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(dir.file("server.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, (std::string("SELECT count(*) FROM ") + table).c_str(), -1, &stmt, nullptr);
    sqlite3_step(stmt);
    const int count = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return count;
  };
  EXPECT_EQ(model.sweep()->codes, 0u);
  now += 1s;
  EXPECT_EQ(model.sweep()->codes, 1u) << "alice's code has expired, bob's not";
  EXPECT_EQ(rows("sign_in_codes"), 1);
  EXPECT_EQ(rows("address_limits"), 2);
  now += kAddressWindow;
  const Swept swept = model.sweep().value();
  EXPECT_EQ(swept.codes, 1u);
  EXPECT_EQ(swept.limits, 2u);
  EXPECT_EQ(rows("sign_in_codes") + rows("address_limits"), 0);
}

TEST_F(ModelFixture, CodesAreDigestedWithTheKey) {
  const std::uint32_t code = code_for(kAlice);
  Model other_key = model_open_with(Bytes(kCodeKeyBytes, 8));
  EXPECT_EQ(other_key.submit_code(kAlice, code, desktop(), "f")->error(), CodeRefusal::Wrong);
  EXPECT_TRUE(model.submit_code(kAlice, code, desktop(), "f").value());
}

// The grants and devices the hub reads are kept in memory; another
// connection's change (an admin command's sign-out, a grant written beside
// the server) is seen at the next read all the same.
TEST_F(ModelFixture, KeptRowsFollowOtherConnectionsChanges) {
  const NewDevice alice = sign_in(kAlice);
  const NewDevice second = sign_in(kAlice, "Laptop");
  ASSERT_EQ(model.grants_of(alice.account_id).value().size(), 0u);
  ASSERT_FALSE(model.grants_access(alice.account_id, kBob).value());
  ASSERT_EQ(model.devices_of(alice.account_id).value().size(), 2u);
  const std::uint64_t generation = model.grants_generation();

  Model admin = open();
  ASSERT_EQ(admin.add_grant(alice.account_id, EmailAddress{"BOB", "Example.org"}).value(), GrantChange::Added);
  ASSERT_TRUE(admin.sign_out(second.device_id).value());

  EXPECT_TRUE(model.grants_access(alice.account_id, kBob).value()) << "compared without ASCII case";
  EXPECT_FALSE(model.grants_access(alice.account_id, EmailAddress{"bobb", "example.org"}).value());
  EXPECT_EQ(model.grants_of(alice.account_id).value().size(), 1u);
  EXPECT_GT(model.grants_generation(), generation) << "kept relay answers must be asked again";
  const auto devices = model.devices_of(alice.account_id).value();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_TRUE(devices[0].id == second.device_id ? devices[0].signed_out : devices[1].signed_out);

  // And its own changes at once.
  const NewDevice third = sign_in(kAlice, "Phone");
  EXPECT_EQ(model.devices_of(alice.account_id).value().size(), 3u);
  ASSERT_TRUE(model.revoke_grant(alice.account_id, model.grants_of(alice.account_id).value()[0].id).value());
  EXPECT_FALSE(model.grants_access(alice.account_id, kBob).value());
  (void)third;
}

// The server keeps two connections to its database (the event thread's and
// the writer's). Opening the second must not drop the locks of the first:
// another process (an admin command) closing its own connection would then
// take itself for the last one, move the log into the database and remove
// it, and every later commit would go to a log that nobody else reads.
TEST_F(ModelFixture, ASecondModelInOneProcessKeepsWhatOthersSee) {
  // A process of its own (a forked one would share this one's idea of its
  // locks), opening the file as an admin command does, then closing it.
  const auto codes_seen_by_another_process = [&]() -> int {
    const std::string command =
        "/usr/bin/python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
        "n = c.execute(\"SELECT count(*) FROM sign_in_codes\").fetchone()[0]; c.close(); sys.exit(n)' " +
        dir.file("server.db");
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_TRUE(model.request_code(kAlice).value());
  Model second = open();
  EXPECT_EQ(codes_seen_by_another_process(), 1);
  ASSERT_TRUE(second.request_code(kBob).value());
  ASSERT_TRUE(model.request_code(EmailAddress{"carol", "example.org"}).value());
  EXPECT_EQ(codes_seen_by_another_process(), 3) << "commits after another process closed went unseen";
}

TEST(CodeKey, MadeOnceOwnerOnlyAndRefusedWhenDamaged) {
  TempDir dir;
  const std::string path = dir.file("code-key");
  auto made = load_or_make_key(path);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->size(), kCodeKeyBytes);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(load_or_make_key(path).value(), *made) << "read again, not made again";

  std::ofstream(path, std::ios::trunc) << "short";
  EXPECT_FALSE(load_or_make_key(path));
}

// A database as servers before the address grammar left it: codes with a
// salted digest, addresses as typed, grants differing only in case and one
// far longer than any address.
TEST(ModelMigration, OldDatabaseKeepsItsAccountsReachableAndItsGrantsSound) {
  TempDir dir;
  const std::string path = dir.file("server.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string old_schema =
        "CREATE TABLE accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, user TEXT NOT NULL, domain TEXT NOT NULL, "
        "created INTEGER NOT NULL, UNIQUE (user, domain));"
        "CREATE TABLE codes (user TEXT NOT NULL, domain TEXT NOT NULL, salt BLOB NOT NULL, digest BLOB NOT NULL, "
        "issued INTEGER NOT NULL, tries INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (user, domain));"
        "CREATE TABLE grants (id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER NOT NULL REFERENCES "
        "accounts (id), user TEXT, domain TEXT, created INTEGER NOT NULL);"
        "INSERT INTO accounts (user, domain, created) VALUES ('Alice', 'Example.ORG', 1);"
        "INSERT INTO codes VALUES ('bob', 'example.org', x'00', x'00', 1800000000, 0);"
        "INSERT INTO grants (account_id, user, domain, created) VALUES (1, 'Bob', 'example.org', 1), "
        "(1, 'bob', 'EXAMPLE.org', 2), (1, 'carol', 'example.org', 3), (1, NULL, NULL, 4), "
        "(1, 'x', '" + std::string(300, 'd') + "', 5);";
    ASSERT_EQ(sqlite3_exec(db, old_schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto now = std::chrono::system_clock::time_point(1'800'000'000s);
  auto opened = Model::open(path, [&] { return now; });
  ASSERT_TRUE(opened) << opened.error().message;
  Model model = std::move(*opened);
  auto grants = model.grants_of(1).value();
  ASSERT_EQ(grants.size(), 3u) << "one of the two Bobs and the long one are gone";
  EXPECT_EQ(grants[0].email, (EmailAddress{"Bob", "example.org"}));
  EXPECT_EQ(grants[1].email, (EmailAddress{"carol", "example.org"}));
  EXPECT_FALSE(grants[2].email);

  // The old pending code is gone; Alice's account is reached in lower case.
  EXPECT_EQ(model.submit_code({"bob", "example.org"}, 0, desktop(), "f")->error(), CodeRefusal::NoCode);
  const EmailAddress alice{"alice", "example.org"};
  const std::uint32_t code = model.request_code(alice).value().value();
  const NewDevice device = model.submit_code(alice, code, desktop(), "f").value().value();
  EXPECT_EQ(device.account_id, 1);
  EXPECT_EQ(model.accounts()->size(), 1u);
  EXPECT_TRUE(relay_allowed(model, AccountRow{2, {"bob", "example.org"}}, 1).value());

  // Opened again, nothing more changes.
  Model again = Model::open(path, [&] { return now; }).value();
  EXPECT_EQ(again.grants_of(1)->size(), 3u);
}

}  // namespace
}  // namespace quorvel::server
