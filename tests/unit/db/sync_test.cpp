#include "db/sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "db/media_statements.hpp"
#include "platform/shared/fatal.hpp"
#include "unit/storage/storage_fixture.hpp"

namespace quorvel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::vector<std::uint16_t> kMediaTypeIds = {5, 2, 4, 203, 202, 200, 100, 101, 300};

using testing::kFirstStartRegistry;

// Starts the storage on data folders laid out by hand: list files and a head
// file that lists them.
class CatalogueStartTest : public testing::StorageTest {
 protected:
  std::expected<void, StorageError> start() { return start_storage(opened_); }

  // Another process on the same data folder.
  std::expected<void, StorageError> restart() {
    close();
    reset_type_id_registry_for_testing();
    open_fresh();
    return start();
  }

  void stage_block(std::uint32_t id, std::uint16_t flags = CONTENT_REF_LOCAL) {
    staged_.push_back(Block{id, 0, testing::at("2024-01-01T00:00:00Z"), 0, flags, Bytes{0}, std::nullopt});
  }
  void stage_list(std::uint32_t id, const Bytes& content, std::uint16_t model = 0) {
    staged_.push_back(Block{id, content.size(), testing::at("2024-01-01T00:00:00Z"), model, 0, std::nullopt,
                            std::nullopt});
    write_file(id, content);
  }
  void write_staged_head(const TypeIdMap& registry = kFirstStartRegistry) {
    HeadBlockIndex head;
    head.registered_type_ids_to_block_ids = registry;
    head.index.blocks = staged_;
    write_file(0, encode_head_file(head));
  }
  void empty_data_folder() {
    staged_.clear();
    std::filesystem::remove_all(data_dir());
  }

  std::uint32_t count(std::string_view table) {
    return execute_fixed_statement(db, fmt::format("SELECT count(*) FROM {};", table)).at(0).at(0).as_id().value();
  }

  std::vector<Block> staged_;
};

TEST_F(CatalogueStartTest, FirstStartHasNoBlocksAndCountsBlocksFrom301) {
  ASSERT_TRUE(start());
  EXPECT_TRUE(opened_.catalogue.initialised);
  EXPECT_TRUE(select_blocks(db, BlockFilter::All).empty());
  EXPECT_EQ(type_id_registry(), kFirstStartRegistry);
  for (std::uint16_t type_id : kMediaTypeIds) EXPECT_EQ(id_allocator().next_id(type_id), 0u) << type_id;
  EXPECT_EQ(id_allocator().allocate_block_id(), 301u);
  EXPECT_FALSE(file_exists(0));
}

TEST_F(CatalogueStartTest, ARestartRestoresWhatWasPersistedAndWrittenToTheHead) {
  ASSERT_TRUE(start());
  auto audio = store_content_block(db, AnyFileHandle::System{ImportFileHandle{"/music/c.flac", "c.flac", true}});
  auto film = store_content_block(db, AnyFileHandle::System{ImportFileHandle{"/films/a.mkv", "a.mkv", true}});
  auto cover = store_content_block(db, AnyFileHandle::Blob{Bytes{0xFF, 0xD8}});
  auto elsewhere = store_content_block(db, AnyFileHandle::RemoteBlock{PeerRemoteRef{9, 42}});
  ASSERT_TRUE(audio && film && cover && elsewhere);
  const ShowMetadata metadata = MovieMetadata{Movie{"A", ReleaseDate::FullDate{{2001, 2, 3}}, 90.5}};
  ASSERT_TRUE(insert_image_row(db, Image{0, cover->id, MimeType::Jpeg, ImageOrientation::Rotate90CW}));
  ASSERT_TRUE(insert_image_row(db, Image{4, cover->id, MimeType::Png, ImageOrientation::Vertical}));
  ASSERT_TRUE(insert_video_row(db, Video{0, film->id, MimeType::Mkv, Resolution{1920, 1080}}));
  ASSERT_TRUE(insert_music_artist_row(db, Artist{0, "Artist"}));
  ASSERT_TRUE(insert_music_album_row(db, Album{0, "Album", 0, 0, 1999, std::nullopt}));
  ASSERT_TRUE(insert_music_track_row(db, Track{6, "Track", 0, 0, audio->id, Duration{61, 0}, 1, 2}));
  ASSERT_TRUE(insert_music_track_row(db, Track{2, "Other", 0, std::nullopt, elsewhere->id, Duration{1, 5'000'000},
                                               std::nullopt, std::nullopt}));
  ASSERT_TRUE(insert_show_row(db, Show{0, "A", 0, metadata, 4}));
  for (auto persist : {persist_all_music_artists, persist_all_music_albums, persist_all_music_tracks,
                       persist_all_shows, persist_all_videos, persist_all_images}) {
    ASSERT_TRUE(persist(db));
  }
  ASSERT_TRUE(write_head_block_index(db));

  const auto blocks = select_blocks(db, BlockFilter::All);
  const auto images = select_images(db, ImageQuery::All{});
  const auto videos = select_videos(db, VideoQuery::All{});
  const auto artists = select_music_artists(db, MusicArtistQuery::All{});
  const auto albums = select_music_albums(db, MusicAlbumQuery::All{});
  const auto tracks = select_music_tracks(db, MusicTrackQuery::All{});
  const auto shows = select_shows(db, ShowQuery::All{});

  auto restarted = restart();
  ASSERT_TRUE(restarted) << restarted.error().message;
  EXPECT_EQ(select_blocks(db, BlockFilter::All), blocks);
  EXPECT_EQ(select_images(db, ImageQuery::All{}), images);
  EXPECT_EQ(select_videos(db, VideoQuery::All{}), videos);
  EXPECT_EQ(select_music_artists(db, MusicArtistQuery::All{}), artists);
  EXPECT_EQ(select_music_albums(db, MusicAlbumQuery::All{}), albums);
  EXPECT_EQ(select_music_tracks(db, MusicTrackQuery::All{}), tracks);
  EXPECT_EQ(select_shows(db, ShowQuery::All{}), shows);
  EXPECT_EQ(read_block_bytes(*get_block(db, cover->id)).value(), (Bytes{0xFF, 0xD8}));

  EXPECT_EQ(id_allocator().next_id(kTypeIdImages), 5u);
  EXPECT_EQ(id_allocator().next_id(kTypeIdVideos), 1u);
  EXPECT_EQ(id_allocator().next_id(kTypeIdMusicTracks), 7u);
  EXPECT_EQ(id_allocator().next_id(kTypeIdShows), 1u);
  EXPECT_EQ(id_allocator().next_id(kTypeIdKeys), 0u);
  EXPECT_EQ(id_allocator().allocate_block_id(), elsewhere->id + 1);
}

TEST_F(CatalogueStartTest, KeysPhotosAndPhotoAlbumsLoadAfterWhatTheyReferTo) {
  const Key first{1, testing::at("2024-01-01T00:00:00Z"), "old", Bytes{1}, std::nullopt};
  const Key replaced{1, testing::at("2024-01-02T00:00:00Z"), "new", Bytes{2, 3}, std::nullopt};
  const Key second{2, testing::at("2024-01-03T00:00:00Z"), "two", Bytes{}, std::nullopt};
  photos::Photo full;
  full.id = 7;
  full.image_id = 11;
  full.image_web_compat_id = 12;
  full.user_md = photos::UserMetadata{"Beach", testing::at("2024-05-06T07:08:09Z")};
  full.photo_md = photos::PhotoMetadata{testing::at("2024-05-01T00:00:00Z"), "Camera", 48.5, -2.25};
  full.encryption_key_id = 2;
  photos::Photo bare;
  bare.id = 3;
  bare.image_id = 13;
  bare.user_md.added_at = testing::at("1970-01-01T00:01:00Z");
  Bytes keys = encode_compact(std::vector<Key>{first, replaced, second});
  keys.push_back(0xEE);  // bytes after the last record are ignored
  stage_list(2, keys);
  stage_list(8, encode_compact(std::vector<photos::Photo>{full, bare}));
  stage_list(9, encode_compact(std::vector<photos::Album>{{1, {7, 3}}, {4, {}}}));
  write_staged_head();
  ASSERT_TRUE(start());

  auto key_rows = execute_fixed_statement(db, "SELECT id, display_name, in_memory_password FROM keys ORDER BY id;");
  ASSERT_EQ(key_rows.size(), 2u);
  EXPECT_EQ(*key_rows[0].at(1).as_text(), "new");
  EXPECT_TRUE(key_rows[0].at(2).is_null());
  auto photo_rows = execute_fixed_statement(
      db, "SELECT encryption_key_id, user_md_added_at, photo_md_gps_lon, photo_md_camera_make FROM photos WHERE id = 7;");
  ASSERT_EQ(photo_rows.size(), 1u);
  EXPECT_EQ(photo_rows[0].at(0).as_id(), 2u);
  EXPECT_EQ(photo_rows[0].at(1).as_id(), 1714979289u);
  EXPECT_EQ(photo_rows[0].at(2).as_real(), -2.25);
  EXPECT_EQ(*photo_rows[0].at(3).as_text(), "Camera");
  auto entries = execute_fixed_statement(db, "SELECT id, photo_id FROM photo_album_entry ORDER BY rowid;");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at(1).as_id(), 7u);
  EXPECT_EQ(entries[1].at(1).as_id(), 3u);
  EXPECT_EQ(count("photo_albums"), 2u);

  EXPECT_EQ(id_allocator().next_id(kTypeIdKeys), 3u);
  EXPECT_EQ(id_allocator().next_id(kTypeIdPhotos), 8u);
  EXPECT_EQ(id_allocator().next_id(kTypeIdPhotoAlbums), 5u);
}

TEST_F(CatalogueStartTest, ALargePhotoAlbumGoesInSeveralStatements) {
  for (std::uint32_t id = 1; id <= 5; ++id) {
    photos::Photo photo;
    photo.id = id;
    ASSERT_TRUE(insert_photo_row(db, photo));
  }
  // Room for the album id and two photos per statement.
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 3);
  ASSERT_TRUE(insert_photo_album_rows(db, photos::Album{1, {5, 4, 3, 2, 1}}));
  auto entries = execute_fixed_statement(db, "SELECT photo_id FROM photo_album_entry ORDER BY rowid;");
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].at(0).as_id(), 5u);
  EXPECT_EQ(entries[4].at(0).as_id(), 1u);
}

TEST_F(CatalogueStartTest, AListOfAnotherVersionStopsTheStartAfterTheTypesBeforeIt) {
  stage_block(301);
  stage_list(2, encode_compact(std::vector<Key>{Key{1, {}, "k", {}, std::nullopt}}));
  stage_list(3, encode_compact(std::vector<Image>{Image{1, 301, MimeType::Png, ImageOrientation::Vertical}}));
  stage_list(5, encode_compact(std::vector<Artist>{Artist{1, "A"}}), 1);
  write_staged_head();
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message,
              StartsWith("[pdb] Upgrade distance != 0, but no other items exist in the version chain!"));
  EXPECT_THAT(started.error().message, HasSubstr("distance -1, expected 0"));
  EXPECT_EQ(count("keys"), 1u);
  EXPECT_EQ(count("images"), 1u);
  EXPECT_EQ(count("music_artists"), 0u);
  EXPECT_FALSE(opened_.catalogue.initialised);
}

TEST_F(CatalogueStartTest, DamagedStoredDataStopsTheStartWithItsReason) {
  struct Case {
    const char* name;
    std::uint32_t block_id;
    Bytes content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"orientation index 9", 3, {0x01, 0x03, 0xAD, 0x02, 0x00, 0x09},
       "[pdb] failed to deserialize items for type quorvel::storage::image::Image due to InvalidValue "
       "(buffer = [1, 3, 173, 2, 0, 9])!"},
      {"media type index 16", 4, {0x01, 0x01, 0xAD, 0x02, 0x10, 0x01, 0x01},
       "[pdb] failed to deserialize items for type quorvel::storage::video::Video due to InvalidValue "
       "(buffer = [1, 1, 173, 2, 16, 1, 1])!"},
      {"count beyond the records", 5, {0x02, 0x01, 0x01, 0x41},
       "[pdb] failed to deserialize items for type quorvel::audio::artist::Artist due to TruncatedInput "
       "(buffer = [2, 1, 1, 65])!"},
      {"a duplicate id", 5, {0x02, 0x01, 0x01, 0x41, 0x01, 0x01, 0x42},
       "[pdb] failed to insert a stored quorvel::audio::artist::Artist with id 1: UNIQUE constraint failed: "
       "music_artists.id"},
      // The rows go in as they are read; damage after a refused row is still
      // what the start reports.
      {"a duplicate id, then damage", 5, {0x03, 0x01, 0x01, 0x41, 0x01, 0x01, 0x42, 0x02},
       "[pdb] failed to deserialize items for type quorvel::audio::artist::Artist due to TruncatedInput "
       "(buffer = [3, 1, 1, 65, 1, 1, 66, 2])!"},
      {"a track whose album is not stored", 7,
       encode_compact(std::vector<Track>{Track{1, "T", 3, std::nullopt, 301, {}, std::nullopt, std::nullopt}}),
       "[pdb] failed to insert a stored quorvel::audio::track::Track with id 1: FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    empty_data_folder();
    stage_block(301);
    stage_list(c.block_id, c.content);
    write_staged_head();
    auto started = restart();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, c.message);
    // The rows of the failed list before the failure are taken back.
    EXPECT_EQ(count("music_artists"), 0u);
  }
}

TEST_F(CatalogueStartTest, AMissingListFileLoadsEmptyButAnUnreadableOneStopsTheStart) {
  stage_list(5, encode_compact(std::vector<Artist>{Artist{4, "A"}}));
  write_staged_head();
  std::filesystem::remove(file_path(5));
  ASSERT_TRUE(start());
  EXPECT_EQ(count("music_artists"), 0u);
  EXPECT_EQ(id_allocator().next_id(kTypeIdMusicArtists), 0u);
  EXPECT_TRUE(get_block(db, 5));

  std::filesystem::create_directories(file_path(5));
  auto started = restart();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message, StartsWith("[pdb] failed to read the list block 5 of type "
                                                  "quorvel::audio::artist::Artist"));
}

TEST_F(CatalogueStartTest, TheBlockCounterStartsAboveEveryIdTheHeadAndRegistryName) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> blocks;
    TypeIdMap registry;
    std::optional<std::uint32_t> first_new_block;
  };
  TypeIdMap with_type_900 = kFirstStartRegistry;
  with_type_900[900] = 13;
  TypeIdMap naming_block_2000 = kFirstStartRegistry;
  naming_block_2000[3] = 2000;
  std::vector<std::uint32_t> one_to_twenty;
  for (std::uint32_t id = 1; id <= 20; ++id) one_to_twenty.push_back(id);
  const std::vector<Case> cases = {
      {"blocks 1, 12 and 500", {1, 12, 500}, kFirstStartRegistry, 501},
      {"a further type id 900", one_to_twenty, with_type_900, 901},
      {"a registered block beyond every stored one", {1, 12}, naming_block_2000, 2001},
      // Counting on from the top id would reach the head file and the lists.
      {"a block with the top id is counted around", {1, 12, 500, kTopBlockId}, kFirstStartRegistry, 501},
      {"blocks up to one below the top leave no id", {1, 12, kTopBlockId - 1}, kFirstStartRegistry, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    empty_data_folder();
    for (std::uint32_t id : c.blocks) stage_block(id, 0);
    write_staged_head(c.registry);
    ASSERT_TRUE(restart());
    EXPECT_EQ(select_blocks(db, BlockFilter::All).size(), c.blocks.size());
    EXPECT_EQ(id_allocator().allocate_block_id(), c.first_new_block);
  }
}

TEST_F(CatalogueStartTest, TheRowCounterStartsAboveEveryStoredIdButTheTop) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> artist_ids;
    std::optional<std::uint32_t> first_new_row;
  };
  const std::vector<Case> cases = {
      {"ids 5, 2 and 9", {5, 2, 9}, 10},
      // Counting on from the top id would give new rows the stored ids, and
      // their inserts would replace the stored rows.
      {"a record with the top id is counted around", {3, kTopRowId, 1}, 4},
      {"the top id alone", {kTopRowId}, 0},
      {"ids up to one below the top leave no id", {7, kTopRowId - 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    empty_data_folder();
    std::vector<Artist> artists;
    for (std::uint32_t id : c.artist_ids) artists.push_back(Artist{id, fmt::format("artist {}", id)});
    stage_list(5, encode_compact(artists));
    write_staged_head();
    ASSERT_TRUE(restart());
    EXPECT_EQ(select_music_artists(db, MusicArtistQuery::All{}), artists);
    EXPECT_EQ(id_allocator().allocate_row_id(kTypeIdMusicArtists), c.first_new_row);
  }
}

TEST_F(CatalogueStartTest, AHeadThatCannotBeRestoredStopsTheStart) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> blocks;
  };
  for (const Case& c : std::vector<Case>{{"block 0", {0}}, {"a block listed twice", {40, 40}}}) {
    SCOPED_TRACE(c.name);
    empty_data_folder();
    for (std::uint32_t id : c.blocks) stage_block(id);
    write_staged_head();
    auto started = restart();
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message, StartsWith("[block] the head file lists a block that cannot be restored"));
  }

  // A head that became unreadable between the two readings.
  empty_data_folder();
  close();
  reset_type_id_registry_for_testing();
  open_fresh();
  ASSERT_TRUE(set_type_id_registry(kFirstStartRegistry));
  write_file(0, Bytes{0x01, 0x00, 0x05});
  auto initialised = init_catalogue(opened_.catalogue);
  ASSERT_FALSE(initialised);
  EXPECT_EQ(initialised.error().message,
            "[block] Existing index failed to deserialize head block due to error: TruncatedInput");
}

TEST_F(CatalogueStartTest, InitialisingTwiceIsFatal) {
  ASSERT_TRUE(start());
  try {
    (void)init_catalogue(opened_.catalogue);
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message(), "[sql] Already initialized!");
  }
}

}  // namespace
}  // namespace quorvel
