#include "storage/block.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "unit/storage/storage_fixture.hpp"

namespace quorvel {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class BlockTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    id_allocator().set_next_id(kTypeIdBlocks, 301);
  }

  std::uint32_t raw_reserved_bits(std::uint32_t id) {
    auto rows = execute_fixed_statement(db, "SELECT reserved_bits FROM blocks WHERE id = ?1;", {SqlValue::id(id)});
    return rows.at(0).at(0).as_id().value();
  }

  std::vector<std::uint32_t> ids(const std::vector<Block>& blocks) {
    std::vector<std::uint32_t> out;
    for (const Block& b : blocks) out.push_back(b.id);
    return out;
  }
};

TEST_F(BlockTest, CreatedBlockHoldsExactlyItsBytesAndItsRowRoundTrips) {
  const DateTime date = testing::at("2024-05-06T07:08:09.250Z");
  auto block = create_block(db, 4294967295u, Bytes{1, 2, 3, 4, 5}, 3, date);
  ASSERT_TRUE(block) << block.error().message;
  EXPECT_EQ(block->stored_byte_length, 5u);
  EXPECT_EQ(block->reserved_flags, 0);
  EXPECT_EQ(block->reserved_model, 3);
  EXPECT_FALSE(block->inline_content);
  EXPECT_EQ(file_bytes(4294967295u), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(raw_reserved_bits(4294967295u), 3u * 65536u);

  auto read = get_block(db, 4294967295u);
  ASSERT_TRUE(read);
  Block expected = *block;
  expected.last_modified_date = testing::at("2024-05-06T07:08:09Z");
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(read_block_bytes(*read).value(), (Bytes{1, 2, 3, 4, 5}));

  // With bytes present inline and the flags in the high half of the word.
  Block referenced{302, 0, date, 0xFFFF, 0x8004, Bytes{}, std::nullopt};
  ASSERT_TRUE(insert_block_row(db, referenced));
  referenced.last_modified_date.nanoseconds = 0;
  EXPECT_EQ(get_block(db, 302), referenced);
}

TEST_F(BlockTest, RewritingClearsFlagOneAndKeepsTheOthers) {
  Block block{40, 10, testing::at("2024-01-01T00:00:00Z"), 0, 1 | 16, std::nullopt, std::nullopt};
  ASSERT_TRUE(insert_block_row(db, block));
  write_file(40, Bytes(10, 0xAA));

  const DateTime later = testing::at("2024-06-01T12:00:00Z");
  ASSERT_TRUE(set_block_bytes(db, block, Bytes{7, 8, 9}, 2, later));
  EXPECT_EQ(block.reserved_flags, 16);
  EXPECT_EQ(block.stored_byte_length, 3u);
  EXPECT_EQ(file_bytes(40), (Bytes{7, 8, 9}));
  EXPECT_EQ(get_block(db, 40), block);

  // The by-value form leaves the caller's record as it was.
  ASSERT_TRUE(update_block_bytes(db, block, Bytes{1}, 0, later));
  EXPECT_EQ(block.stored_byte_length, 3u);
  EXPECT_EQ(get_block(db, 40)->stored_byte_length, 1u);
  EXPECT_EQ(file_bytes(40), (Bytes{1}));
}

TEST_F(BlockTest, ReferencesStoreTheirExactInlineBytesAndHaveNoFile) {
  auto local = store_content_block(db, AnyFileHandle::System{ImportFileHandle{"/media/a.mkv", "a.mkv", true}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->id, 301u);
  EXPECT_EQ(local->reserved_flags, CONTENT_REF_LOCAL);
  EXPECT_EQ(local->stored_byte_length, 0u);
  EXPECT_EQ(local->reserved_model, 0);
  EXPECT_EQ(local->inline_content,
            (Bytes{0x0C, 0x2F, 0x6D, 0x65, 0x64, 0x69, 0x61, 0x2F, 0x61, 0x2E, 0x6D, 0x6B, 0x76}));
  EXPECT_EQ(content_ref_path(*local), "/media/a.mkv");

  auto remote = store_content_block(db, AnyFileHandle::RemoteBlock{PeerRemoteRef{1, 300}});
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->reserved_flags, CONTENT_REF_REMOTE);
  EXPECT_EQ(remote->inline_content, (Bytes{0x01, 0xAC, 0x02}));

  for (const Block& ref : {*local, *remote}) {
    EXPECT_FALSE(file_exists(ref.id));
    auto stored = get_block(db, ref.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->inline_content, ref.inline_content);
    EXPECT_EQ(stored->reserved_flags, ref.reserved_flags);
  }
  // Neither has bytes of its own, even when a stray file carries its id.
  write_file(local->id, Bytes{1});
  EXPECT_EQ(read_block_bytes(*local).error().failure, BlockReadFailure::LocalReference);
  EXPECT_EQ(read_block_bytes(*remote).error().failure, BlockReadFailure::RemoteReference);

  auto blob = store_content_block(db, AnyFileHandle::Blob{Bytes{5, 6}});
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->reserved_flags, 0);
  EXPECT_EQ(file_bytes(blob->id), (Bytes{5, 6}));

  EXPECT_THAT(ids(select_blocks(db, BlockFilter::LocalReferences)), ElementsAre(local->id));
  EXPECT_THAT(ids(select_blocks(db, BlockFilter::RemoteReferences)), ElementsAre(remote->id));
}

TEST_F(BlockTest, PathOfAnythingButAReadableLocalReferenceIsNothing) {
  const DateTime date = testing::at("2024-01-01T00:00:00Z");
  struct Case {
    const char* name;
    Block block;
  };
  const std::vector<Case> cases = {
      {"content block", Block{1, 3, date, 0, 0, std::nullopt, std::nullopt}},
      {"remote reference", Block{2, 0, date, 0, CONTENT_REF_REMOTE, Bytes{1, 2}, std::nullopt}},
      {"local reference without inline content", Block{3, 0, date, 0, CONTENT_REF_LOCAL, std::nullopt, std::nullopt}},
      {"local reference holding no text", Block{4, 0, date, 0, CONTENT_REF_LOCAL, Bytes{0x05, 0x41}, std::nullopt}},
      {"local reference holding bytes that are not UTF-8",
       Block{5, 0, date, 0, CONTENT_REF_LOCAL, Bytes{0x01, 0xFF}, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(content_ref_path(c.block), std::nullopt) << c.name;
}

TEST_F(BlockTest, APathThatIsNotUtf8IsRefusedAndAddsNoRow) {
  auto stored = store_content_block(db, AnyFileHandle::System{ImportFileHandle{"/media/\xFF.mkv", "\xFF.mkv", true}});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, StorageErrorKind::Refused);
  EXPECT_TRUE(select_blocks(db, BlockFilter::All).empty());
}

TEST_F(BlockTest, NoNewBlockOnceTheIdsHaveRunOut) {
  id_allocator().set_next_id(kTypeIdBlocks, kTopBlockId);
  const std::vector<AnyFileHandle> handles = {
      AnyFileHandle{AnyFileHandle::Blob{Bytes{1}}},
      AnyFileHandle{AnyFileHandle::System{ImportFileHandle{"/media/a.mkv", "a.mkv", true}}},
      AnyFileHandle{AnyFileHandle::RemoteBlock{PeerRemoteRef{1, 300}}},
  };
  for (const AnyFileHandle& handle : handles) {
    auto stored = store_content_block(db, handle);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), (StorageError{StorageErrorKind::Refused, "[block] no block id is left for a new block"}));
  }
  EXPECT_TRUE(select_blocks(db, BlockFilter::All).empty());
  EXPECT_FALSE(file_exists(kTopBlockId));
  EXPECT_FALSE(file_exists(0));
}

TEST_F(BlockTest, TheHeadIdIsNeverABlock) {
  const DateTime date = testing::at("2024-01-01T00:00:00Z");
  Block head{0, 1, date, 0, 0, std::nullopt, std::nullopt};
  auto created = create_block(db, 0, Bytes{1}, 0, date);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, StorageErrorKind::Refused);
  const std::expected<void, StorageError> refusals[] = {
      insert_block_row(db, head),
      set_block_bytes(db, head, Bytes{1}, 0, date),
      update_block_bytes(db, head, Bytes{1}, 0, date),
  };
  for (const auto& refused : refusals) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StorageErrorKind::Refused);
  }
  EXPECT_FALSE(file_exists(0));
  EXPECT_TRUE(select_blocks(db, BlockFilter::All).empty());
}

TEST_F(BlockTest, CreatingAnExistingIdFailsAndKeepsTheOldFile) {
  const DateTime date = testing::at("2024-01-01T00:00:00Z");
  ASSERT_TRUE(create_block(db, 50, Bytes{1, 1}, 0, date));
  auto again = create_block(db, 50, Bytes{2}, 0, date);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, StorageErrorKind::Refused);
  EXPECT_EQ(file_bytes(50), (Bytes{1, 1}));
  EXPECT_EQ(get_block(db, 50)->stored_byte_length, 2u);
}

TEST_F(BlockTest, FailedFileWritesAreReportedAndTheRowStays) {
  const DateTime date = testing::at("2024-01-01T00:00:00Z");
  // A folder where the file belongs makes every write of that block fail.
  std::filesystem::create_directories(file_path(60) + "/x");
  auto created = create_block(db, 60, Bytes{1}, 0, date);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, StorageErrorKind::WriteFailed);
  EXPECT_EQ(created.error().cause, std::errc::is_a_directory);
  auto row = get_block(db, 60);
  ASSERT_TRUE(row);
  auto rewritten = set_block_bytes(db, *row, Bytes{1, 2}, 0, date);
  ASSERT_FALSE(rewritten);
  const std::error_code cause = std::make_error_code(std::errc::is_a_directory);
  EXPECT_EQ(rewritten.error(), (StorageError{StorageErrorKind::WriteFailed,
                                             "[block] failed to set bytes for block: " + cause.message(), cause}));
  EXPECT_EQ(get_block(db, 60)->stored_byte_length, 2u);
}

TEST_F(BlockTest, ReadingTellsAMissingFileFromAnUnreadableOne) {
  const DateTime date = testing::at("2024-01-01T00:00:00Z");
  auto gone = create_block(db, 70, Bytes{1}, 0, date);
  ASSERT_TRUE(gone);
  std::filesystem::remove(file_path(70));
  EXPECT_EQ(read_block_bytes(*gone).error().failure, BlockReadFailure::Missing);

  Block unreadable{71, 1, date, 0, 0, std::nullopt, std::nullopt};
  std::filesystem::create_directories(file_path(71));
  EXPECT_EQ(read_block_bytes(unreadable).error().failure, BlockReadFailure::Unreadable);

  EXPECT_EQ(get_block(db, 12345), std::nullopt);
}

TEST_F(BlockTest, EveryListingChoosesItsBlocks) {
  const DateTime date = testing::at("2024-01-01T00:00:00Z");
  for (const Block& b : {
           Block{1, 3, date, 0, 0, std::nullopt, std::nullopt},                       // content
           Block{2, 0, date, 0, 0, std::nullopt, std::nullopt},                       // empty content
           Block{3, 0, date, 0, CONTENT_REF_LOCAL, Bytes{0}, std::nullopt},           // local reference
           Block{4, 0, date, 0, CONTENT_REF_REMOTE, Bytes{0, 0}, std::nullopt},       // remote reference
           Block{5, 9, date, 7, kBlockFlagExcludedFromListing, std::nullopt, std::nullopt},  // flag 16
       }) {
    ASSERT_TRUE(insert_block_row(db, b));
  }
  struct Case {
    BlockFilter filter;
    std::vector<std::uint32_t> full_rows;
    std::vector<std::uint32_t> ids_only;
  };
  const std::vector<Case> cases = {
      {BlockFilter::All, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
      {BlockFilter::NonEmpty, {1, 5}, {1, 2, 3, 4}},
      {BlockFilter::RemoteReferences, {4}, {4}},
      {BlockFilter::LocalReferences, {3}, {3}},
      {BlockFilter::Empty, {2, 3, 4}, {2, 3, 4}},
      {BlockFilter::ById, {5}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.filter));
    EXPECT_THAT(ids(select_blocks(db, c.filter, 5)), ::testing::UnorderedElementsAreArray(c.full_rows));
    SqlStatement listing = build_blocks_select(BlockSelector{BlockListing::IdsOnly, c.filter, 5});
    std::vector<std::uint32_t> listed;
    for (const SqlRow& row : execute_fixed_statement(db, listing.text, listing.parameters.value_or(std::vector<SqlValue>{}))) {
      ASSERT_EQ(row.size(), 1u);
      listed.push_back(row.at(0).as_id().value());
    }
    EXPECT_THAT(listed, ::testing::UnorderedElementsAreArray(c.ids_only));
  }

  SqlStatement removal = build_blocks_write(Block{3, 0, date, 0, 0, std::nullopt, std::nullopt}, BlockRowOp::Delete);
  execute_fixed_statement(db, removal.text, *removal.parameters);
  EXPECT_EQ(get_block(db, 3), std::nullopt);
  EXPECT_FALSE(file_exists(3));
}

}  // namespace
}  // namespace quorvel
