#include "app/manager/ws/block_sync.hpp"

#include <gtest/gtest.h>

#include "app/manager/ws/server_message.hpp"
#include "db/pdb.hpp"
#include "db/sync.hpp"
#include "storage/block.hpp"
#include "unit/storage/storage_fixture.hpp"

namespace quorvel {
namespace {

using testing::at;
using testing::bytes_of;

class BlockSyncTest : public testing::StorageTest {
 public:
  void SetUp() override {
    StorageTest::SetUp();
    set_first_start_registry();
    app_ = std::make_unique<App>(opened_.catalogue, "fingerprint", std::nullopt);
  }

  // A block with its own file.
  void add_stored(std::uint32_t id, std::string_view content, std::uint16_t flags = 0) {
    ASSERT_TRUE(create_block(db, id, bytes_of(content), 2, at("2024-05-06T07:08:09Z")).has_value());
    if (flags != 0) {
      Block block = *get_block(db, id);
      block.reserved_flags = flags;
      SqlStatement update = build_blocks_write(block, BlockRowOp::Update);
      ASSERT_TRUE(execute_statement(db, update.text, update.parameters.value_or(std::vector<SqlValue>{})));
    }
  }
  // A row whose content lives elsewhere: no file of its own.
  void add_reference(std::uint32_t id, std::uint16_t flags) {
    ASSERT_TRUE(insert_block_row(db, Block{id, 0, at("2024-01-01T00:00:00Z"), 0, flags, Bytes{0}, std::nullopt}));
  }

  std::vector<std::uint32_t> head_block_ids() {
    auto head = read_head_block_index();
    EXPECT_TRUE(head && *head);
    std::vector<std::uint32_t> ids;
    if (head && *head) {
      for (const Block& block : (*head)->index.blocks) ids.push_back(block.id);
    }
    return ids;
  }

  std::unique_ptr<App> app_;
};

WsMessage upload(std::uint16_t id, std::uint32_t block, std::string_view content, UploadKind kind) {
  return WsMessage{RequestEnvelope{
      id, {}, ServerRequest{ServerRequest::UploadBlock{block, bytes_of(content), 2, kind, at("2024-05-06T07:08:09Z")}}}};
}

WsMessage ack(std::uint16_t id, std::uint32_t block) {
  return WsMessage{RequestEnvelope{id, {}, ServerRequest{ServerRequest::BlockAck{AckKind::Kind0, block}}}};
}

TEST_F(BlockSyncTest, OrdersAreAnsweredInOrderAndUnreadableBlocksPassedOver) {
  add_stored(20, "twenty");
  add_reference(21, CONTENT_REF_LOCAL);
  add_reference(22, CONTENT_REF_REMOTE);
  ASSERT_TRUE(insert_block_row(db, Block{23, 3, at("2024-01-01T00:00:00Z"), 0, 0, std::nullopt, std::nullopt}));
  std::vector<std::string> report;
  auto answers = carry_out_block_orders(*app_,
                                        {{20, BlockAction::UploadKind1}, {21, BlockAction::UploadKind1},
                                         {22, BlockAction::UploadKind0}, {23, BlockAction::UploadKind0},
                                         {99, BlockAction::UploadKind1}, {0, BlockAction::UploadKind0},
                                         {5, BlockAction::Ack}, {20, BlockAction::UploadKind0},
                                         {6, BlockAction::AckOther}},
                                        report);
  EXPECT_EQ(answers, (std::vector<WsMessage>{upload(0, 20, "twenty", UploadKind::Kind1), ack(1, 5),
                                             upload(2, 20, "twenty", UploadKind::Kind0), ack(3, 6)}));
  EXPECT_TRUE(report.empty());
}

TEST_F(BlockSyncTest, DropRemovesTheRowKeepsTheFileAndSparesBlocksInUse) {
  add_stored(30, "thirty");
  add_stored(31, "list");
  std::vector<std::string> report;
  const std::uint32_t shows_list = registered_block_id_shows();
  ASSERT_TRUE(create_block(db, shows_list, bytes_of("\x00"), 0, at("2024-01-01T00:00:00Z")));
  EXPECT_TRUE(carry_out_block_orders(*app_, {{30, BlockAction::Drop}, {shows_list, BlockAction::Drop},
                                             {77, BlockAction::Drop}, {0, BlockAction::Drop}},
                                     report)
                  .empty());
  EXPECT_FALSE(get_block(db, 30));
  EXPECT_EQ(file_bytes(30), bytes_of("thirty"));
  EXPECT_TRUE(get_block(db, shows_list));
  EXPECT_EQ(report, (std::vector<std::string>{
                        fmt::format("[block] refused to drop block {}: it is still in use", shows_list)}));
  std::vector<std::uint32_t> listed = head_block_ids();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), 30u), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), shows_list), 1);
}

TEST_F(BlockSyncTest, BlockInUseByAContentRow) {
  add_stored(40, "video");
  add_stored(41, "free");
  ASSERT_TRUE(execute_statement(db, "INSERT INTO videos(id, block_id, mime_type, resolution) VALUES (1, 40, 2000, 0);"));
  EXPECT_TRUE(block_in_use(db, 40));
  EXPECT_FALSE(block_in_use(db, 41));
}

TEST_F(BlockSyncTest, PushedBlocksAreCreatedOrRewrittenThenListed) {
  ASSERT_EQ(store_pushed_block(*app_, {50, 0, at("2024-02-03T04:05:06Z"), bytes_of("abc")}), std::nullopt);
  Block created = *get_block(db, 50);
  EXPECT_EQ(created.stored_byte_length, 3u);
  EXPECT_EQ(created.last_modified_date, at("2024-02-03T04:05:06Z"));
  EXPECT_EQ(file_bytes(50), bytes_of("abc"));

  add_stored(51, "old", 1);
  ASSERT_EQ(store_pushed_block(*app_, {51, 4, at("2025-01-01T00:00:00Z"), bytes_of("newer")}), std::nullopt);
  Block rewritten = *get_block(db, 51);
  EXPECT_EQ(rewritten.reserved_flags, 0);
  EXPECT_EQ(rewritten.reserved_model, 4);
  EXPECT_EQ(file_bytes(51), bytes_of("newer"));
  std::vector<std::uint32_t> listed = head_block_ids();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), 50u), 1);

  // The head file's id is never a block's.
  EXPECT_NE(store_pushed_block(*app_, {0, 0, at("2024-02-03T04:05:06Z"), bytes_of("x")}), std::nullopt);
}

TEST_F(BlockSyncTest, APushOfTheTopIdIsRefusedAndChangesNothing) {
  add_stored(kTopBlockId - 1, "below the top");
  ASSERT_TRUE(write_head_block_index(db));
  const std::optional<Bytes> head = file_bytes(0);
  EXPECT_EQ(store_pushed_block(*app_, {kTopBlockId, 0, at("2024-02-03T04:05:06Z"), bytes_of("top")}),
            "[block] refused to store block 4294967295 pushed by the server: no block id would be left after it");
  EXPECT_FALSE(get_block(db, kTopBlockId));
  EXPECT_FALSE(file_exists(kTopBlockId));
  EXPECT_EQ(file_bytes(0), head);
  EXPECT_EQ(file_bytes(kTopBlockId - 1), bytes_of("below the top"));
  // The counter is where it was: this device's next block is unaffected.
  auto next = create_block_with_bytes(db, bytes_of("mine"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, 301u);
}

TEST_F(BlockSyncTest, APushJustBelowTheTopIsStoredAndLaterStartsRunOutCleanly) {
  ASSERT_EQ(store_pushed_block(*app_, {kTopBlockId - 1, 0, at("2024-02-03T04:05:06Z"), bytes_of("high")}),
            std::nullopt);
  EXPECT_EQ(file_bytes(kTopBlockId - 1), bytes_of("high"));
  ASSERT_TRUE(create_block_with_bytes(db, bytes_of("mine")));

  // A later start counts from above every stored block: none is left, so a
  // creation fails and no id of the head or of a list is handed out.
  id_allocator().set_next_id(kTypeIdBlocks,
                             first_free_block_id(select_blocks(db, BlockFilter::All), testing::kFirstStartRegistry));
  auto refused = create_block_with_bytes(db, bytes_of("after the start"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "[block] no block id is left for a new block");
  EXPECT_EQ(select_blocks(db, BlockFilter::All).size(), 2u);
  EXPECT_EQ(file_bytes(kTopBlockId - 1), bytes_of("high"));
}

TEST_F(BlockSyncTest, SignOutRemovesOwnFilesThenTheHeadAndStopsEveryLaterWrite) {
  add_stored(60, "sixty");
  add_reference(61, CONTENT_REF_LOCAL);
  ASSERT_TRUE(insert_block_row(db, Block{62, 3, at("2024-01-01T00:00:00Z"), 0, 0, std::nullopt, std::nullopt}));
  ASSERT_TRUE(write_head_block_index(db));
  write_file(61, bytes_of("not the reference's own"));

  EXPECT_EQ(sign_out_now(*app_), std::nullopt);
  EXPECT_FALSE(file_exists(60));
  EXPECT_FALSE(file_exists(0));
  EXPECT_TRUE(file_exists(61));
  EXPECT_TRUE(app_->signed_out());

  EXPECT_NE(store_pushed_block(*app_, {63, 0, at("2024-02-03T04:05:06Z"), bytes_of("late")}), std::nullopt);
  std::vector<std::string> report;
  add_stored(64, "kept");
  std::filesystem::remove(file_path(0));
  EXPECT_TRUE(carry_out_block_orders(*app_, {{64, BlockAction::Drop}}, report).empty());
  EXPECT_EQ(report.size(), 1u);
  EXPECT_TRUE(get_block(db, 64));
  EXPECT_FALSE(file_exists(63));
  EXPECT_FALSE(file_exists(0));
}

}  // namespace
}  // namespace quorvel
