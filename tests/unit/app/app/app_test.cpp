#include "app/app/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "db/pdb.hpp"
#include "platform/linux/runtime.hpp"
#include "platform/shared/fatal.hpp"
#include "storage/settings.hpp"
#include "unit/storage/storage_fixture.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

using testing::kFirstStartRegistry;

using StartResult = std::expected<std::unique_ptr<App>, StartupError>;

// Starts the App on data folders laid out by hand, with an identity file of
// the test's own in place of the computer's.
class AppStartTest : public testing::StorageTest {
 public:
  void SetUp() override {
    StorageTest::SetUp();
    fingerprint_sources_.identity_files = {identity_.write("machine-id", "  4f1c0d\n")};
    fingerprint_sources_.search_path = identity_.path().string();
  }

  StartResult start() {
    Runtime runtime(2);
    return runtime.block_on(start_app(opened_, fingerprint_sources_));
  }

  // Another process on the same data folder.
  StartResult restart() {
    close();
    reset_type_id_registry_for_testing();
    open_fresh();
    return start();
  }

  void stage_reference(std::uint32_t id) {
    staged_.push_back(
        Block{id, 0, testing::at("2024-01-01T00:00:00Z"), 0, CONTENT_REF_LOCAL, Bytes{0}, std::nullopt});
  }
  void stage_list(std::uint32_t id, const Bytes& content, std::uint16_t model = 0) {
    staged_.push_back(
        Block{id, content.size(), testing::at("2024-01-01T00:00:00Z"), model, 0, std::nullopt, std::nullopt});
    write_file(id, content);
  }
  void write_staged_head(const TypeIdMap& registry = kFirstStartRegistry) {
    HeadBlockIndex head;
    head.registered_type_ids_to_block_ids = registry;
    head.index.blocks = staged_;
    write_file(0, encode_head_file(head));
  }

  HeadBlockIndex head_on_disk() {
    auto bytes = file_bytes(0);
    EXPECT_TRUE(bytes) << "no head file";
    auto head = decode_head_file(bytes.value_or(Bytes{}));
    EXPECT_TRUE(head) << "the head file does not decode";
    return head.value_or(HeadBlockIndex{});
  }

  // Every file of the data folder with its bytes (a folder as none).
  std::map<std::string, std::optional<Bytes>> folder_contents() {
    std::map<std::string, std::optional<Bytes>> contents;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
      const std::string name = entry.path().filename().string();
      contents[name] = entry.is_directory() ? std::nullopt : std::optional(testing::bytes_of(testing::read_whole(
                                                                 entry.path().string())));
    }
    return contents;
  }

  testing::TempDir identity_;
  FingerprintSources fingerprint_sources_;
  std::vector<Block> staged_;
};

TEST_F(AppStartTest, FirstStartWritesAHeadWithTheDefaultRegistryAndNoBlocks) {
  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  const App& app = **started;
  EXPECT_FALSE(app.has_account_token());
  EXPECT_EQ(app.device_fingerprint, sha256_hex("4f1c0d"));
  EXPECT_EQ(app.connection(), db);
  EXPECT_TRUE(app.catalogue.initialised);
  EXPECT_EQ(app.media_library.preview_list.size(), 0u);
  EXPECT_TRUE(app.media_library.import_results.empty());
  EXPECT_FALSE(app.account_info());

  const HeadBlockIndex head = head_on_disk();
  EXPECT_EQ(head.registered_type_ids_to_block_ids, kFirstStartRegistry);
  EXPECT_TRUE(head.index.blocks.empty());
}

TEST_F(AppStartTest, AStartClearsTheTemporariesOfCutOffWritesOnly) {
  write_file(7, testing::bytes_of("seven"));
  for (const char* name : {".7.4242.0.tmp", ".7.4242.0.tmp~"}) std::ofstream(data_dir() + "/" + name) << "x";
  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  auto contents = folder_contents();
  EXPECT_FALSE(contents.contains(".7.4242.0.tmp"));
  EXPECT_TRUE(contents.contains(".7.4242.0.tmp~"));
  EXPECT_EQ(contents["7"], testing::bytes_of("seven"));
}

TEST_F(AppStartTest, AHeadLackingATypeIsCompletedAndWrittenBack) {
  TypeIdMap without_6 = kFirstStartRegistry;
  without_6.erase(6);
  stage_reference(20);
  stage_reference(400);
  write_staged_head(without_6);

  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  TypeIdMap expected = without_6;
  expected[6] = 401;
  const HeadBlockIndex head = head_on_disk();
  EXPECT_EQ(head.registered_type_ids_to_block_ids, expected);
  EXPECT_EQ(head.index.blocks, staged_);
}

TEST_F(AppStartTest, AStoredTokenIsFoundByTheNextStart) {
  ASSERT_TRUE(start());
  const Bytes token = testing::bytes_of("token+/=");
  ASSERT_TRUE(store_account_token(db, token));

  auto started = restart();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ((*started)->account_token(), token);
}

TEST_F(AppStartTest, DamagedStoredDataStopsTheStartAndWritesNothing) {
  struct Case {
    std::string name;
    std::function<void(AppStartTest&)> lay_out;
    std::function<void(const std::string&)> check;
  };
  const std::vector<Case> cases = {
      {"unknown head version",
       [](AppStartTest& t) { t.write_file(0, Bytes{2, 0, 0, 0, 0}); },
       [](const std::string& message) {
         EXPECT_EQ(message,
                   "Failed to read_head_block_index result=Err(\"Unhandled version number, requires migration of "
                   "head.\")!");
       }},
      {"head of a single byte",
       [](AppStartTest& t) { t.write_file(0, Bytes{1}); },
       [](const std::string& message) {
         EXPECT_THAT(message, StartsWith("Failed to read_head_block_index result=Err("));
         EXPECT_THAT(message, EndsWith(")!"));
       }},
      {"list of another data-model version",
       [](AppStartTest& t) {
         t.stage_list(10, encode_compact(std::vector<Show>{}), 1);
         t.write_staged_head();
       },
       [](const std::string& message) {
         EXPECT_THAT(message, StartsWith("[pdb] Upgrade distance != 0, but no other items exist in the version chain!"));
       }},
      {"list that does not decode",
       [](AppStartTest& t) {
         t.stage_list(10, Bytes{0xFF});
         t.write_staged_head();
       },
       [](const std::string& message) { EXPECT_THAT(message, StartsWith("[pdb] failed to deserialize items")); }},
      {"list that cannot be read",
       [](AppStartTest& t) {
         t.stage_list(10, Bytes{0});
         t.write_staged_head();
         std::filesystem::remove(t.file_path(10));
         std::filesystem::create_directory(t.file_path(10));
       },
       [](const std::string& message) { EXPECT_THAT(message, StartsWith("[pdb] failed to read the list block 10")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    close();
    reset_type_id_registry_for_testing();
    std::filesystem::remove_all(data_dir());
    staged_.clear();
    open_fresh();
    c.lay_out(*this);
    const auto before = folder_contents();

    auto started = start();
    ASSERT_FALSE(started);
    c.check(started.error().message);
    EXPECT_EQ(folder_contents(), before);
  }
}

TEST(App, PeerRequestIdsArePendingUntilReleased) {
  App app(SqlCatalogue{}, "", std::nullopt);
  EXPECT_TRUE(app.reserve_peer_request_id(7, 1));
  EXPECT_FALSE(app.reserve_peer_request_id(7, 2));
  EXPECT_TRUE(app.peer_request_id_pending(7));
  EXPECT_FALSE(app.peer_request_id_pending(8));
  EXPECT_TRUE(app.release_peer_request_id(7));
  EXPECT_FALSE(app.release_peer_request_id(7));
  EXPECT_FALSE(app.peer_request_id_pending(7));
}

TEST(App, APendingRequestIdIsTakenOnlyByTheDeviceItWasSentTo) {
  App app(SqlCatalogue{}, "", std::nullopt);
  ASSERT_TRUE(app.reserve_peer_request_id(7, 100));
  EXPECT_FALSE(app.take_pending_peer_request(200, 7));
  EXPECT_TRUE(app.peer_request_id_pending(7));
  EXPECT_TRUE(app.take_pending_peer_request(100, 7));
  EXPECT_FALSE(app.take_pending_peer_request(100, 7));
  EXPECT_EQ(app.pending_peer_request_count(), 0u);
}

TEST(App, AwaitedResponsesAreKeptOnlyWhileTheirSlotExists) {
  App app(SqlCatalogue{}, "", std::nullopt);
  const PeerResponse answer{PeerResponse::TerminalConnected{5}};
  EXPECT_FALSE(app.store_awaited_response(3, answer));
  app.await_peer_response(3);
  EXPECT_EQ(app.take_awaited_response(3), std::nullopt);
  EXPECT_TRUE(app.awaits_peer_response(3));
  EXPECT_TRUE(app.store_awaited_response(3, answer));
  // Adding the slot again empties it.
  app.await_peer_response(3);
  EXPECT_EQ(app.take_awaited_response(3), std::nullopt);
  EXPECT_TRUE(app.store_awaited_response(3, answer));
  EXPECT_EQ(app.take_awaited_response(3), answer);
  EXPECT_FALSE(app.awaits_peer_response(3));
  EXPECT_FALSE(app.store_awaited_response(3, answer));
  app.await_peer_response(4);
  app.forget_awaited_response(4);
  EXPECT_FALSE(app.awaits_peer_response(4));
}

TEST(App, WithoutASenderNoPeerMessageIsHandedOver) {
  App app(SqlCatalogue{}, "", std::nullopt);
  const PeerMessage ping{PeerMessage::Ping{}};
  EXPECT_TRUE(app.send_peer_message(1, ping));
  std::vector<std::uint64_t> peers;
  app.set_peer_message_sender([&](std::uint64_t peer, const PeerMessage& message) {
    peers.push_back(peer);
    return !std::holds_alternative<PeerMessage::Ping>(message.value);
  });
  EXPECT_FALSE(app.send_peer_message(9, ping));
  EXPECT_TRUE(app.send_peer_message(9, PeerMessage{PeerMessage::Pong{}}));
  EXPECT_EQ(peers, (std::vector<std::uint64_t>{9, 9}));
}

TEST(App, TheLatestDeviceListReplacesTheAccountsDevices) {
  App app(SqlCatalogue{}, "", std::nullopt);
  EXPECT_FALSE(app.is_account_device(9));
  app.set_account_device_ids({8, 9});
  EXPECT_TRUE(app.is_account_device(8));
  EXPECT_TRUE(app.is_account_device(9));
  EXPECT_FALSE(app.is_account_device(10));
  app.set_account_device_ids({9});
  EXPECT_FALSE(app.is_account_device(8));
  EXPECT_TRUE(app.is_account_device(9));
}

TEST(App, SyncRequestIdsAreTakenOnceEachAndWrap) {
  App app(SqlCatalogue{}, "", std::nullopt);
  constexpr int kThreads = 4;
  std::vector<std::vector<std::uint16_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 65536 / kThreads; ++i) taken[t].push_back(app.take_sync_request_id());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint16_t> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 65536u);
  EXPECT_EQ(app.take_sync_request_id(), 0u);
}

TEST(App, TheProcessWideAppIsSetOnce) {
  reset_app_for_testing();
  EXPECT_FALSE(app_is_set());
  EXPECT_THROW(app(), FatalError);
  App& first = set_app(std::make_unique<App>(SqlCatalogue{}, "a", std::nullopt));
  EXPECT_EQ(&app(), &first);
  EXPECT_THROW(set_app(std::make_unique<App>(SqlCatalogue{}, "b", std::nullopt)), FatalError);
  EXPECT_EQ(app().device_fingerprint, "a");
  reset_app_for_testing();
}

}  // namespace
}  // namespace quorvel
