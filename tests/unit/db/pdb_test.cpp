#include "db/pdb.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "db/media_statements.hpp"
#include "platform/shared/fatal.hpp"
#include "unit/storage/storage_fixture.hpp"
#include "unit/support/bytes.hpp"

namespace quorvel {
namespace {

using ::testing::ElementsAre;

const std::vector<std::uint16_t> kRegistration = {1, 5, 2, 4, 203, 202, 200, 100, 101, 300, 3, 6};

// 14 followed by the 20 characters of 2024-05-06T07:08:09Z.
Bytes date_field() {
  Bytes out{0x14};
  for (char c : std::string_view("2024-05-06T07:08:09Z")) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

using testing::concat;

// A head listing one block: id 11, 5 bytes, no inline content, no pages.
Bytes one_block_head(std::uint8_t version) {
  return concat({{version, 0x00, 0x00, 0x01, 0x0B, 0x05}, date_field(), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}});
}

class HeadFileTest : public testing::StorageTest {};

TEST_F(HeadFileTest, ReadsTheExactBytesOfASmallIndexWithOrWithoutTrailingBytes) {
  const Block expected{11, 5, testing::at("2024-05-06T07:08:09Z"), 0, 0, std::nullopt, std::nullopt};
  Bytes with_tail = one_block_head(1);
  with_tail.insert(with_tail.end(), {0xFF, 0x02, 0x00});
  for (const Bytes& bytes : {one_block_head(1), with_tail}) {
    write_file(0, bytes);
    auto head = read_head_block_index();
    ASSERT_TRUE(head);
    ASSERT_TRUE(*head);
    EXPECT_TRUE((*head)->registered_type_ids_to_block_ids.empty());
    EXPECT_THAT((*head)->index.blocks, ElementsAre(expected));
  }
}

TEST_F(HeadFileTest, WritesVersionOneFromTheTableAndTheRegistry) {
  ASSERT_TRUE(set_type_id_registry({{1, 1}, {3, 11}}));
  // Pages read from an older head do not survive: the table keeps none.
  Block block{11, 5, testing::at("2024-05-06T07:08:09.500Z"), 0, 0, std::nullopt, std::vector<Page>{{1, 2}}};
  ASSERT_TRUE(insert_block_row(db, block));
  ASSERT_TRUE(write_head_block_index(db));
  Bytes expected = one_block_head(1);
  expected[2] = 0x02;  // two map entries: 1 -> 1, 3 -> 11
  expected.insert(expected.begin() + 3, {0x01, 0x01, 0x03, 0x0B});
  EXPECT_EQ(file_bytes(0), expected);
}

TEST_F(HeadFileTest, WrittenHeadIsTheEncodingOfTheTableInItsOrder) {
  set_first_start_registry();
  // Ids out of order, content references with inline bytes, a model and
  // flags, and lengths and ids that take several varint bytes.
  const std::vector<Block> blocks = {
      {300, 70'000, testing::at("2024-05-06T07:08:09Z"), 2, 1, std::nullopt, std::nullopt},
      {12, 0, testing::at("2023-01-02T03:04:05Z"), 0, CONTENT_REF_LOCAL, encode_compact(std::string("/m/a.flac")),
       std::nullopt},
      {200'000, 0, testing::at("2022-12-31T23:59:59Z"), 0, CONTENT_REF_REMOTE, Bytes{}, std::nullopt},
      {13, 1, testing::at("1970-01-01T00:00:00Z"), 0, 0, std::nullopt, std::nullopt},
  };
  for (const Block& block : blocks) ASSERT_TRUE(insert_block_row(db, block));
  ASSERT_TRUE(write_head_block_index(db));
  HeadBlockIndex expected;
  expected.registered_type_ids_to_block_ids = *type_id_registry();
  expected.index.blocks = select_blocks(db, BlockFilter::All);
  ASSERT_EQ(expected.index.blocks.size(), blocks.size());
  EXPECT_EQ(file_bytes(0), encode_head_file(expected));
  auto head = read_head_block_index();
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->index.blocks, expected.index.blocks);
}

TEST_F(HeadFileTest, VersionZeroHasNoInlineContentAndDropsPages) {
  // A version-0 block: id, length, date, model, flags, then two pages.
  write_file(0, concat({{0x00, 0x00, 0x01, 0x05, 0x07, 0x01}, {0x09, 0x03}, date_field(),
                        {0x02, 0x04, 0x01, 0x02, 0x01, 0x0A, 0x03, 0x14, 0x00, 0x00}}));
  auto head = read_head_block_index();
  ASSERT_TRUE(head && *head) << (head ? "" : debug_string(head.error()));
  EXPECT_EQ((*head)->registered_type_ids_to_block_ids, (TypeIdMap{{5, 7}}));
  EXPECT_THAT((*head)->index.blocks,
              ElementsAre(Block{9, 3, testing::at("2024-05-06T07:08:09Z"), 2, 4, std::nullopt, std::nullopt}));
}

TEST_F(HeadFileTest, DamagedHeadsAreFailuresWithTheirReason) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown version", {0x02, 0x00, 0x00},
       "Failed to read_head_block_index result=Err(\"Unhandled version number, requires migration of head.\")"},
      {"truncated index", {0x01, 0x00, 0x00, 0x01},
       "Failed to read_head_block_index result=Err(TruncatedInput)"},
      {"empty file", {}, "Failed to read_head_block_index result=Err(\"the head file is empty\")"},
      {"one byte", {0x01},
       "Failed to read_head_block_index result=Err(\"the head file is shorter than its version word\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(0, c.bytes);
    auto registered = init_registry_of_type_ids(kRegistration);
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().message, c.message);
    EXPECT_EQ(type_id_registry(), std::nullopt);
  }
  std::filesystem::remove(file_path(0));
  std::filesystem::create_directories(file_path(0));
  EXPECT_FALSE(read_head_block_index());
}

struct RegistryCase {
  const char* name;
  std::optional<HeadBlockIndex> head;
  TypeIdMap expected;
};

HeadBlockIndex head_of(TypeIdMap map, std::vector<std::uint32_t> block_ids) {
  HeadBlockIndex head;
  head.registered_type_ids_to_block_ids = std::move(map);
  for (std::uint32_t id : block_ids) head.index.blocks.push_back(Block{id, 0, {}, 0, 0, std::nullopt, std::nullopt});
  return head;
}

TEST(TypeIdRegistryTest, BuildsFromTheHeadOrTheDefaults) {
  const TypeIdMap& first_start = testing::kFirstStartRegistry;
  TypeIdMap complete = first_start;
  complete[300] = 40;
  complete[7] = 50;
  TypeIdMap lacking = first_start;
  lacking.erase(3);
  lacking.erase(6);
  lacking[900] = 13;
  TypeIdMap lacking_expected = first_start;
  lacking_expected[3] = 21;
  lacking_expected[6] = 22;
  // The head's map names block 30 for shows, above every block it lists.
  TypeIdMap lacking_with_high_entry = lacking;
  lacking_with_high_entry[300] = 30;
  TypeIdMap high_expected = lacking_expected;
  high_expected[300] = 30;
  high_expected[3] = 31;
  high_expected[6] = 32;

  const std::vector<RegistryCase> cases = {
      {"first start", std::nullopt, first_start},
      {"complete head, kept whole", head_of(complete, {1, 40, 50}), complete},
      {"head lacking 3 and 6", head_of(lacking, {1, 20, 7}), lacking_expected},
      {"missing types go above the map's ids too", head_of(lacking_with_high_entry, {20}), high_expected},
      {"empty head", head_of({}, {}), first_start},
      // Counting on from the top id would give the head file's 0 and block 1.
      {"a block with the top id is counted around", head_of(lacking, {1, 20, 7, kTopBlockId}), lacking_expected},
  };
  for (const RegistryCase& c : cases) {
    EXPECT_EQ(build_type_id_registry(kRegistration, c.head), c.expected) << c.name;
  }
}

TEST_F(HeadFileTest, RegistryIsSetOnceFromTheHeadFile) {
  ASSERT_TRUE(init_registry_of_type_ids(kRegistration));
  EXPECT_EQ(registered_block_id_shows(), 10u);
  EXPECT_EQ(registered_block_id_settings(), 11u);
  EXPECT_EQ(registered_block_id_blocks(), 1u);
  EXPECT_FALSE(has_shows_block(db));

  // A second setting leaves the first registry in place.
  HeadBlockIndex other = head_of({{300, 99}}, {});
  write_file(0, encode_head_file(other));
  ASSERT_TRUE(init_registry_of_type_ids(kRegistration));
  EXPECT_EQ(registered_block_id_shows(), 10u);

  ASSERT_TRUE(insert_block_row(db, Block{10, 0, {}, 0, 0, std::nullopt, std::nullopt}));
  EXPECT_TRUE(has_shows_block(db));
}

TEST_F(HeadFileTest, LookupsAndHeadWritesBeforeTheRegistryAreFatal) {
  const std::string text = "Missing TypeID registry,\n\t\t\tmissing call to `init_registry_of_type_ids` on startup!";
  for (auto call : std::vector<std::function<void()>>{
           [] { registered_block_id_shows(); },
           [this] { (void)write_head_block_index(db); },
       }) {
    try {
      call();
      ADD_FAILURE() << "no fatal error";
    } catch (const FatalError& error) {
      EXPECT_EQ(error.message(), text);
    }
  }
  EXPECT_FALSE(file_exists(0));
}

TEST_F(HeadFileTest, ConcurrentHeadWritesLeaveAHeadListingEveryBlock) {
  set_first_start_registry();
  constexpr int kThreads = 8;
  constexpr int kBlocksPerThread = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kBlocksPerThread; ++i) {
        auto block = create_block_with_bytes(db, Bytes{1});
        ASSERT_TRUE(block);
        ASSERT_TRUE(write_head_block_index(db));
        // Whatever was written since listed after this block existed.
        auto head = read_head_block_index();
        ASSERT_TRUE(head && *head);
        const auto& listed = (*head)->index.blocks;
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const Block& b) { return b.id == block->id; }))
            << "block " << block->id << " lost from the head";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto head = read_head_block_index();
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->index.blocks.size(), static_cast<std::size_t>(kThreads * kBlocksPerThread));
  EXPECT_EQ((*head)->registered_type_ids_to_block_ids, type_id_registry());
}

// The blocks of a scope are named by no head until they are stored with the
// lists that refer to them: another task's head write meanwhile leaves them
// out, and the scope's commit stores its files and its head as one step.
TEST_F(HeadFileTest, AScopesBlocksReachTheHeadOnlyWithItsCommit) {
  set_first_start_registry();
  auto listed_ids = [] {
    auto head = read_head_block_index();
    std::vector<std::uint32_t> ids;
    if (head && *head) {
      for (const Block& block : (*head)->index.blocks) ids.push_back(block.id);
    }
    return ids;
  };
  auto pushed = create_block(db, 500, Bytes{5}, 0, testing::at("2024-01-01T00:00:00Z"));
  ASSERT_TRUE(pushed);
  {
    BlockWriteScope scope;
    auto cover = create_block_with_bytes(db, Bytes{1, 2});
    auto reference = store_content_block(db, AnyFileHandle::RemoteBlock{PeerRemoteRef{7, 8}});
    ASSERT_TRUE(cover && reference);
    ASSERT_TRUE(set_block_bytes(db, *pushed, Bytes{6, 6}, 0, testing::at("2024-01-02T00:00:00Z")));
    std::thread other([&] { EXPECT_TRUE(write_head_block_index(db)); });
    other.join();
    EXPECT_THAT(listed_ids(), ElementsAre(500u));
    // The rewrite is staged: the file keeps its bytes until the commit.
    EXPECT_EQ(file_bytes(500), Bytes{5});
    ASSERT_TRUE(commit_block_writes(db));
    EXPECT_THAT(listed_ids(), ElementsAre(500u, cover->id, reference->id));
    EXPECT_EQ(file_bytes(500), (Bytes{6, 6}));
    EXPECT_EQ(file_bytes(cover->id), (Bytes{1, 2}));
  }
  ASSERT_TRUE(write_head_block_index(db));
  EXPECT_EQ(listed_ids().size(), 3u);
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// One record of every written kind, in a first-start catalogue.
class StoredListTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    set_first_start_registry();
    for (std::uint32_t id : {301u, 302u, 303u}) {
      ASSERT_TRUE(insert_block_row(db, Block{id, 0, {}, 0, CONTENT_REF_LOCAL, Bytes{0}, std::nullopt}));
    }
  }

  void insert_one_of_each() {
    ASSERT_TRUE(insert_image_row(db, Image{3, 301, MimeType::Jpeg, ImageOrientation::Horizontal}));
    ASSERT_TRUE(insert_video_row(db, Video{1, 302, MimeType::Mkv, Resolution{1920, 1080}}));
    ASSERT_TRUE(insert_music_artist_row(db, Artist{1, "A"}));
    ASSERT_TRUE(insert_music_album_row(db, Album{2, "B", std::nullopt, 1, 2001, std::nullopt}));
    ASSERT_TRUE(insert_music_track_row(
        db, Track{5, "C", 2, 1, 303, Duration{200, 500'000'000}, std::uint16_t{3}, std::nullopt}));
    ASSERT_TRUE(insert_show_row(db, Show{1, "A", 1, movie_a(), 3}));
  }

  static ShowMetadata movie_a() { return MovieMetadata{Movie{"A", ReleaseDate::Year{2001}, 5.0}}; }
};

TEST_F(StoredListTest, EachKindIsStoredInItsListBlockAsTheseBytes) {
  insert_one_of_each();
  struct Case {
    const char* name;
    std::expected<void, StorageError> (*persist)(sqlite3*);
    std::uint32_t block_id;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"images", persist_all_images, 3, {0x01, 0x03, 0xAD, 0x02, 0x00, 0x01}},
      {"videos", persist_all_videos, 4, {0x01, 0x01, 0xAE, 0x02, 0x0D, 0x80, 0x0F, 0xB8, 0x08}},
      {"artists", persist_all_music_artists, 5, {0x01, 0x01, 0x01, 0x41}},
      // The catalogue keeps no disc map, so the written album has none.
      {"albums", persist_all_music_albums, 6, {0x01, 0x02, 0x01, 0x42, 0x00, 0x01, 0x02, 0x01, 0xD1, 0x0F, 0x00}},
      {"tracks",
       persist_all_music_tracks,
       7,
       {0x01, 0x05, 0x01, 0x43, 0x01, 0x04, 0x01, 0x02, 0xAF, 0x02, 0xC8, 0x01, 0x80, 0xCA, 0xB5, 0xEE, 0x01, 0x01,
        0x03, 0x00}},
      {"shows",
       persist_all_shows,
       10,
       {0x01, 0x01, 0x01, 0x41, 0x01, 0x00, 0x01, 0x41, 0x00, 0xD1, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14,
        0x40, 0x03}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.persist(db));
    EXPECT_EQ(file_bytes(c.block_id), c.expected);
    auto block = get_block(db, c.block_id);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->reserved_model, 0);
    EXPECT_EQ(block->stored_byte_length, c.expected.size());
  }
  // An album that carries its disc map stores it after the year.
  Album with_discs{2, "B", std::nullopt, 1, 2001, std::map<std::uint16_t, std::uint16_t>{{1, 10}}};
  EXPECT_EQ(encode_compact(std::vector<Album>{with_discs}),
            (Bytes{0x01, 0x02, 0x01, 0x42, 0x00, 0x01, 0x02, 0x01, 0xD1, 0x0F, 0x01, 0x01, 0x01, 0x0A}));
}

TEST_F(StoredListTest, AnEmptyTableWritesNothingUntilItHasABlockThenAnEmptyList) {
  ASSERT_TRUE(persist_all_music_artists(db));
  EXPECT_FALSE(has_music_artists_block(db));
  EXPECT_FALSE(file_exists(5));

  ASSERT_TRUE(insert_music_artist_row(db, Artist{1, "A"}));
  ASSERT_TRUE(persist_all_music_artists(db));
  ASSERT_TRUE(has_music_artists_block(db));
  execute_fixed_statement(db, "DELETE FROM music_artists;");
  ASSERT_TRUE(persist_all_music_artists(db));
  EXPECT_EQ(file_bytes(5), (Bytes{0x00}));
  EXPECT_EQ(get_block(db, 5)->stored_byte_length, 1u);
}

TEST_F(StoredListTest, AListBlockWhoseRowWentIsCreatedAnew) {
  ASSERT_TRUE(insert_music_artist_row(db, Artist{1, "A"}));
  ASSERT_TRUE(persist_all_music_artists(db));
  execute_fixed_statement(db, "DELETE FROM blocks WHERE id = 5;");
  ASSERT_TRUE(persist_all_music_artists(db));
  EXPECT_TRUE(has_music_artists_block(db));
  EXPECT_EQ(file_bytes(5), (Bytes{0x01, 0x01, 0x01, 0x41}));
}

TEST(PhotoAlbumStatementTest, OneGroupPerPhoto) {
  EXPECT_EQ(photo_album_entry_statement(2), "INSERT INTO photo_album_entry(id, photo_id) VALUES (?1, ?2), (?1, ?3);");
  EXPECT_EQ(photo_album_entry_statement(1), "INSERT INTO photo_album_entry(id, photo_id) VALUES (?1, ?2);");
}

}  // namespace
}  // namespace quorvel
