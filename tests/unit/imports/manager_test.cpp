#include "imports/manager.hpp"

#include <gmock/gmock.h>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "db/media_statements.hpp"
#include "db/pdb.hpp"
#include "db/sync.hpp"
#include "imports/create.hpp"
#include "unit/storage/storage_fixture.hpp"
#include "unit/support/media_tools.hpp"
#include "unit/support/stand_in_program.hpp"
#include "unit/support/temp_dir.hpp"
#include "unit/support/printers.hpp"

namespace quorvel {

namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Paths = std::vector<std::string>;

Paths sorted(Paths paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

void link(const std::string& target, const std::string& at) { fs::create_symlink(target, at); }

// ---- the walk ------------------------------------------------------------------

TEST(CollectMediaFiles, MediaExtensionsInAnyCaseAndNoHiddenEntries) {
  TempDir dir;
  for (const char* name : {"a.MKV", "b.Flac", "c.mp3", "d.mp4.txt", "e.", ".f.mkv", "noext", "z.flac\xFF"}) {
    dir.write(name, "x");
  }
  fs::create_directories(dir.file(".cache"));
  dir.write(".cache/g.flac", "x");
  fs::create_directories(dir.file("sub"));
  dir.write("sub/h.mp4", "x");
  fs::create_directories(dir.file("i.flac"));  // a folder, whatever its name
  link(dir.file("b.Flac"), dir.file("j.flac"));
  link(dir.file("gone"), dir.file("k.flac"));

  std::string root = dir.path().string();
  EXPECT_EQ(sorted(collect_media_files(root)),
            sorted({root + "/a.MKV", root + "/b.Flac", root + "/c.mp3", root + "/sub/h.mp4", root + "/j.flac"}));
  // The folder text is kept as given.
  EXPECT_EQ(sorted(collect_media_files(root + "/sub/")), Paths{root + "/sub/h.mp4"});
  EXPECT_TRUE(collect_media_files(root + "/missing").empty());
  EXPECT_TRUE(collect_media_files(root + "/a.MKV").empty());
}

TEST(CollectMediaFiles, ALinkBackToAnAncestorIsNotEnteredAgain) {
  TempDir dir;
  std::string root = dir.path().string();
  fs::create_directories(dir.file("sub/deeper"));
  dir.write("top.flac", "x");
  dir.write("sub/deeper/x.flac", "x");
  link(root, dir.file("sub/deeper/up"));
  link("..", dir.file("sub/parent"));
  // A link to a folder off the current descent is walked: the same file
  // under another path is the import's to recognise.
  link(dir.file("sub/deeper"), dir.file("side"));
  link(dir.file("top.flac"), dir.file("alias.flac"));

  auto walked = walk_media_files(root);
  Paths paths;
  for (const auto& file : walked) paths.push_back(file.path);
  EXPECT_EQ(sorted(paths), sorted({root + "/top.flac", root + "/alias.flac", root + "/sub/deeper/x.flac",
                                   root + "/side/x.flac"}));
  auto find = [&](std::string_view end) {
    return std::find_if(walked.begin(), walked.end(), [&](const WalkedFile& f) { return f.path.ends_with(end); });
  };
  auto x = find("side/x.flac");
  auto original = find("deeper/x.flac");
  ASSERT_TRUE(x != walked.end() && original != walked.end());
  EXPECT_EQ(x->identity, original->identity);
  // A plain file's identity, taken from the listing, is the one stat gives;
  // a link to a file has its target's.
  struct stat st;
  ASSERT_EQ(::stat(dir.file("sub/deeper/x.flac").c_str(), &st), 0);
  EXPECT_EQ(original->identity, (FileIdentity{st.st_dev, st.st_ino}));
  ASSERT_TRUE(find("/alias.flac") != walked.end() && find("/top.flac") != walked.end());
  EXPECT_EQ(find("/alias.flac")->identity, find("/top.flac")->identity);
}

// ---- import results ---------------------------------------------------------------

TEST(TakeImportOptions, TakesEveryRecordOfTheKindAndReturnsTheFirst) {
  ImportResults results;
  results.push_back(make_import_options(PhotoNewOptions{}));
  TrackCreateOptions track;
  track.track_title = "T";
  results.push_back(make_import_options(track));
  ShowBuildOptions first, second;
  first.metadata.movie().title = "first";
  second.metadata.movie().title = "second";
  results.push_back(make_import_options(first));
  results.push_back(make_import_options(second));

  auto show = take_show_options(results);
  ASSERT_TRUE(show);
  EXPECT_EQ(show->metadata.movie().title, "first");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(take_show_options(results));
  EXPECT_EQ(take_track_options(results)->track_title, "T");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]->as<PhotoNewOptions>());
}

// ---- the preview list --------------------------------------------------------------

TEST(PreviewList, ACopyTakenDuringAppendsIsAWholePrefixOfTheList) {
  // Long texts, so that a copy racing an append would see a torn entry.
  auto preview = [](int i) {
    TrackPreview track;
    track.content_id = (ContentId{200} << 32) | static_cast<ContentId>(i);
    track.track_title = std::string(64, static_cast<char>('a' + i % 26));
    return MediaPreview(std::move(track));
  };
  constexpr int kEntries = 2000;
  PreviewList list;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> bad_copies{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      std::size_t last_size = 0;
      while (!done.load()) {
        std::vector<MediaPreview> copy = list.copy();
        bool whole_prefix = copy.size() >= last_size;
        for (std::size_t i = 0; i < copy.size() && whole_prefix; ++i) whole_prefix = copy[i] == preview(static_cast<int>(i));
        if (!whole_prefix) ++bad_copies;
        last_size = copy.size();
      }
    });
  }
  for (int i = 0; i < kEntries; ++i) list.append(preview(i));
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad_copies.load(), 0);
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(list.copy().back(), preview(kEntries - 1));
}

// ---- the scan on the block store ---------------------------------------------------

class KnownFilesTest : public testing::StorageTest {};

TEST_F(KnownFilesTest, LocalReferencesByTextAndByIdentity) {
  set_first_start_registry();
  TempDir dir;
  std::string song = dir.write("a.flac", "x");
  for (AnyFileHandle handle : {AnyFileHandle(AnyFileHandle::System{ImportFileHandle{song, "a.flac", true}}),
                               AnyFileHandle(AnyFileHandle::System{ImportFileHandle{"/gone/b.flac", "b.flac", true}}),
                               AnyFileHandle(AnyFileHandle::RemoteBlock{PeerRemoteRef{1, 2}}),
                               AnyFileHandle(AnyFileHandle::Blob{Bytes{1}})}) {
    ASSERT_TRUE(store_content_block(db, handle));
  }
  ASSERT_TRUE(insert_block_row(db, Block{900, 0, testing::at("2024-01-01T00:00:00Z"), 0, CONTENT_REF_LOCAL,
                                         Bytes{0x05}, std::nullopt}));
  KnownFiles known = known_content_files(db);
  EXPECT_EQ(known.paths, (std::unordered_set<std::string>{song, "/gone/b.flac"}));
  EXPECT_EQ(known.identities.size(), 1u);
  auto other_spelling = walk_media_files(dir.path().string() + "/./");
  ASSERT_EQ(other_spelling.size(), 1u);
  EXPECT_NE(other_spelling[0].path, song);
  EXPECT_TRUE(known.contains(other_spelling[0]));
}

// Tiny real media, made once for the whole suite and copied into each test's
// folders.
struct GeneratedMedia {
  TempDir dir;
  bool ready = false;

  GeneratedMedia() {
    fs::create_directories(dir.file("music"));
    fs::create_directories(dir.file("films"));
    auto flac = [&](const std::string& name, const std::string& title, const std::string& track) {
      return testing::run_ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=8000", "-t", "0.5", "-metadata",
                                  "title=" + title, "-metadata", "album=Tests", "-metadata", "artist=Generator",
                                  "-metadata", "date=2001", "-metadata", "track=" + track, dir.file(name)});
    };
    auto video = [&](const std::string& name) {
      return testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-f", "lavfi", "-i",
                                  "sine=sample_rate=8000", "-t", "1", "-c:v", "libx264", "-preset", "ultrafast",
                                  "-pix_fmt", "yuv420p", "-c:a", "aac", dir.file(name)});
    };
    ready = flac("music/01 One.flac", "One", "1") && flac("music/02 Two.flac", "Two", "2") &&
            testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32", "-frames:v", "1", dir.file("cover.jpg")}) &&
            testing::run_tool("metaflac", {"--import-picture-from=" + dir.file("cover.jpg"), dir.file("music/01 One.flac")}) &&
            video("films/Big Film (2019).mkv") && video("films/Short (2020).mp4") &&
            testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=48x64", "-frames:v", "1",
                                 dir.file("films/Big Film (2019) - thumbnail.jpg")});
    if (ready) {
      dir.write("music/c.mp3", "not an mp3 at all");
      fs::copy_file(dir.file("cover.jpg"), dir.file("films/fake.mp4"));
    }
  }
};

const GeneratedMedia& generated_media() {
  static GeneratedMedia media;
  return media;
}

class ImportRunTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    QUORVEL_REQUIRE_TOOL("ffmpeg");
    QUORVEL_REQUIRE_TOOL("metaflac");
    ASSERT_TRUE(generated_media().ready) << "the test media could not be made";
    fs::copy(generated_media().dir.file("music"), folders_.file("music"));
    fs::copy(generated_media().dir.file("films"), folders_.file("films"));
    ASSERT_TRUE(start_storage(opened_));
  }

  // Another process on the same data folder.
  void restart() {
    close();
    reset_type_id_registry_for_testing();
    open_fresh();
    ASSERT_TRUE(start_storage(opened_));
  }

  ImportRunReport scan(const Paths& folders, MediaLibrary& library) {
    auto report = import_directories(folders, db, library);
    EXPECT_TRUE(report) << (report ? "" : report.error().message());
    return report ? std::move(*report) : ImportRunReport{};
  }

  void run_script_for_test(const std::string& script) {
    ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  }

  std::size_t count(std::string_view table) {
    return execute_fixed_statement(db, fmt::format("SELECT count(*) FROM {};", table)).at(0).at(0).as_id().value();
  }

  std::string music() const { return folders_.file("music"); }
  std::string films() const { return folders_.file("films"); }

  TempDir folders_;
};

const std::vector<std::uint32_t (*)()> kMediaListBlocks = {
    registered_block_id_music_artists, registered_block_id_music_albums, registered_block_id_music_tracks,
    registered_block_id_shows,         registered_block_id_videos,       registered_block_id_images};

TEST_F(ImportRunTest, AScanCreatesTracksAndShowsAndOffersThemTracksFirst) {
  MediaLibrary library;
  ImportRunReport report = scan({music(), films()}, library);
  EXPECT_EQ(report.tracks_created, 2u);
  EXPECT_EQ(report.shows_created, 2u);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(count("music_artists"), 1u);
  EXPECT_EQ(count("music_albums"), 1u);

  for (auto list_block : kMediaListBlocks) EXPECT_TRUE(file_exists(list_block())) << list_block();
  auto head = read_head_block_index();
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->index.blocks.size(), select_blocks(db, BlockFilter::All).size());

  // The JPEG named like a video is a photo and nothing else.
  ASSERT_EQ(library.import_results.size(), 1u);
  EXPECT_EQ(library.import_results[0]->as<PhotoNewOptions>()->src.path, "fake.mp4");

  auto previews = library.preview_list.copy();
  ASSERT_EQ(previews.size(), 4u);
  std::vector<std::string> titles;
  for (int i = 0; i < 2; ++i) {
    const auto* track = std::get_if<TrackPreview>(&previews[i].value);
    ASSERT_TRUE(track) << i;
    EXPECT_EQ(content_id_type_id(track->content_id), 200u);
    EXPECT_EQ(track->album_title, "Tests");
    EXPECT_EQ(track->artist_name, "Generator");
    EXPECT_EQ(track->release_year, 2001);
    EXPECT_EQ(track->duration, (Duration{0, 500'000'000}));
    titles.push_back(track->track_title);
  }
  EXPECT_EQ(sorted(titles), (Paths{"One", "Two"}));
  // One album, so one cover for both, taken from whichever file made the
  // album: only "One" holds a picture.
  const auto& made_album = std::get<TrackPreview>(previews[0].value);
  const auto& joined_album = std::get<TrackPreview>(previews[1].value);
  ASSERT_LT(content_id_row_id(made_album.content_id), content_id_row_id(joined_album.content_id));
  EXPECT_EQ(made_album.artwork.has_value(), made_album.track_title == "One");
  EXPECT_EQ(joined_album.artwork, made_album.artwork);
  for (int i = 2; i < 4; ++i) {
    const auto* show = std::get_if<ShowPreview>(&previews[i].value);
    ASSERT_TRUE(show) << i;
    EXPECT_EQ(content_id_type_id(show->content_id), 300u);
    EXPECT_EQ(show->resolution, (Resolution{64, 48}));
    ASSERT_TRUE(show->poster);
    EXPECT_EQ(show->poster->mime_type, MimeType::Jpeg);
  }
  EXPECT_EQ(previews, build_previews(db));
}

TEST_F(ImportRunTest, AVideoWithoutPosterGetsAFrameOfItself) {
  MediaLibrary library;
  scan({films()}, library);
  auto shows = select_shows(db, ShowQuery::All{});
  auto short_film = std::find_if(shows.begin(), shows.end(), [](const Show& s) { return s.show_title == "Short"; });
  ASSERT_NE(short_film, shows.end());
  auto poster = image_by_id(db, short_film->poster_img_id);
  ASSERT_TRUE(poster);
  EXPECT_EQ(poster->orientation, ImageOrientation::Vertical);
  auto bytes = file_bytes(poster->block_id);
  ASSERT_TRUE(bytes && bytes->size() > 3);
  EXPECT_EQ((Bytes{(*bytes)[0], (*bytes)[1]}), (Bytes{0xFF, 0xD8}));
  // The other show keeps the poster beside it, referenced in place.
  auto film = std::find_if(shows.begin(), shows.end(), [](const Show& s) { return s.show_title == "Big Film"; });
  ASSERT_NE(film, shows.end());
  auto beside = image_by_id(db, film->poster_img_id);
  EXPECT_EQ(content_ref_path(*get_block(db, beside->block_id)), films() + "/Big Film (2019) - thumbnail.jpg");
}

TEST_F(ImportRunTest, ASecondScanAfterARestartCreatesNothingAndRewritesTheLists) {
  MediaLibrary first;
  scan({music(), films()}, first);
  auto blocks = select_blocks(db, BlockFilter::All).size();
  restart();
  // The lists are written again even though nothing is imported.
  fs::remove(file_path(registered_block_id_music_artists()));
  fs::remove(file_path(kHeadBlockId));

  MediaLibrary second;
  ImportRunReport report = scan({music(), films()}, second);
  EXPECT_EQ(report.tracks_created + report.shows_created, 0u);
  EXPECT_EQ(report.files_known, 4u);
  EXPECT_EQ(select_blocks(db, BlockFilter::All).size(), blocks);
  EXPECT_TRUE(file_exists(registered_block_id_music_artists()));
  EXPECT_TRUE(file_exists(kHeadBlockId));
  EXPECT_EQ(second.preview_list.copy(), first.preview_list.copy());
}

TEST_F(ImportRunTest, AFileReachedByAnotherPathIsImportedOnce) {
  link(music(), folders_.file("linked"));
  link(music(), folders_.file("music/around"));
  MediaLibrary library;
  ImportRunReport report =
      scan({music(), music() + "/", folders_.file("linked"), folders_.path().string() + "/./music"}, library);
  EXPECT_EQ(report.tracks_created, 2u);
  EXPECT_EQ(count("music_tracks"), 2u);
  EXPECT_EQ(library.preview_list.size(), 2u);

  restart();
  MediaLibrary again;
  report = scan({folders_.file("linked")}, again);
  EXPECT_EQ(report.tracks_created, 0u);
  EXPECT_EQ(count("music_tracks"), 2u);
  // The stored paths are those of the walk that first found the files.
  for (const Block& block : select_blocks(db, BlockFilter::LocalReferences)) {
    EXPECT_TRUE(content_ref_path(block)->starts_with(music() + "/")) << *content_ref_path(block);
  }
}

TEST_F(ImportRunTest, AVideoWhoseFrameCannotBeTakenIsTriedAgainNextTime) {
  fs::remove(folders_.file("films/Big Film (2019).mkv"));
  {
    testing::StandInProgram ffmpeg("ffmpeg", "exit 1");
    testing::ScopedPath path(ffmpeg.path());
    MediaLibrary library;
    ImportRunReport report = scan({films()}, library);
    EXPECT_EQ(report.shows_created, 0u);
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0].path, films() + "/Short (2020).mp4");
    EXPECT_TRUE(select_blocks(db, BlockFilter::All).empty());
    EXPECT_EQ(count("videos"), 0u);
  }
  MediaLibrary library;
  EXPECT_EQ(scan({films()}, library).shows_created, 1u);
}

TEST_F(ImportRunTest, AnEmptyFolderStillWritesTheHeadAndOffersWhatIsThere) {
  MediaLibrary first;
  scan({music()}, first);
  restart();
  fs::remove(file_path(kHeadBlockId));
  TempDir empty;
  MediaLibrary library;
  ImportRunReport report = scan({empty.path().string()}, library);
  EXPECT_EQ(report.files_walked, 0u);
  EXPECT_TRUE(file_exists(kHeadBlockId));
  EXPECT_EQ(library.preview_list.size(), 2u);

  auto no_folders = import_directories({}, db, library);
  ASSERT_FALSE(no_folders);
  EXPECT_EQ(no_folders.error().failure, ImportRunFailure::NoFolders);
  EXPECT_EQ(no_folders.error().message(), "No directories provided!");
}

TEST_F(ImportRunTest, AHeadThatCannotBeWrittenFailsTheScanWithTheCause) {
  // A folder where the head file belongs makes its write fail.
  fs::create_directories(file_path(kHeadBlockId) + "/x");
  MediaLibrary library;
  auto report = import_directories({music()}, db, library);
  ASSERT_FALSE(report);
  // The tracks' previews, made as their list was written, are not offered.
  EXPECT_EQ(library.preview_list.size(), 0u);
  EXPECT_EQ(report.error().failure, ImportRunFailure::ListsNotWritten);
  const auto* failed = std::get_if<StorageError>(&report.error().cause);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->kind, StorageErrorKind::WriteFailed);
  EXPECT_EQ(failed->cause, std::errc::is_a_directory);
  EXPECT_EQ(report.error().message(), "[block] failed to write index block to store: " + failed->cause.message());
}

// A scan stopped half-way (a sign-out has begun) leaves the head and the
// lists as they were, offers nothing, and every file it wrote belongs to a
// block row, where the sign-out finds it.
TEST_F(ImportRunTest, AScanAskedToStopEndsBeforeTheNextFileAndWritesNoListsOrHead) {
  const std::optional<Bytes> head = file_bytes(kHeadBlockId);
  std::vector<std::optional<Bytes>> lists;
  for (auto list_block : kMediaListBlocks) lists.push_back(file_bytes(list_block()));
  int asked = 0;
  MediaLibrary library;
  auto report = import_directories({music(), films()}, db, library, [&asked] { return ++asked > 2; });
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->stopped);
  EXPECT_EQ(asked, 3);
  EXPECT_LE(report->tracks_created + report->shows_created, 2u);
  EXPECT_EQ(library.preview_list.size(), 0u);
  EXPECT_EQ(file_bytes(kHeadBlockId), head);
  for (std::size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(file_bytes(kMediaListBlocks[i]()), lists[i]) << i;

  std::set<std::string> rows;
  for (const Block& block : select_blocks(db, BlockFilter::All)) rows.insert(std::to_string(block.id));
  for (const auto& entry : fs::directory_iterator(data_dir())) {
    EXPECT_TRUE(rows.contains(entry.path().filename().string())) << entry.path();
  }
}

// ---- previews of damaged rows ----------------------------------------------------

class PreviewsTest : public testing::StorageTest {};

TEST_F(PreviewsTest, ATrackWithoutItsAlbumOrArtistIsLeftOut) {
  ASSERT_TRUE(start_storage(opened_));
  auto track = create_track([] {
    TrackCreateOptions options;
    options.track_title = "kept";
    options.album_title = "A";
    options.artist_name = "R";
    options.audio_file = AnyFileHandle::RemoteBlock{PeerRemoteRef{1, make_content_id(200, 1)}};
    return options;
  }(), db);
  ASSERT_TRUE(track);
  Track orphan = *track;
  orphan.id = 50;
  orphan.name = "no album";
  orphan.album_id.reset();
  ASSERT_TRUE(insert_music_track_row(db, orphan));

  auto previews = build_previews(db);
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(std::get<TrackPreview>(previews[0].value).track_title, "kept");
  EXPECT_FALSE(std::get<TrackPreview>(previews[0].value).artwork);
}

// A block that another task stores while the scan runs (as a push of the
// server's does) waits for the scan's transaction instead of joining it, so
// that it stays when that transaction is taken back; and a COMMIT that the
// catalogue refuses is the scan's failure, with nothing of it written.
TEST_F(ImportRunTest, AScanWhoseCommitIsRefusedFailsAndKeepsWhatOthersStoredMeanwhile) {
  run_script_for_test("CREATE TABLE nowhere(id INTEGER PRIMARY KEY);"
                      "CREATE TABLE refusal(track REFERENCES nowhere(id) DEFERRABLE INITIALLY DEFERRED);"
                      "CREATE TRIGGER refuse AFTER INSERT ON music_tracks BEGIN INSERT INTO refusal VALUES (NEW.id); END;");
  std::thread push;
  struct Hook {
    sqlite3* db;
    std::thread* push;
  } hook{db, &push};
  sqlite3_update_hook(
      db,
      [](void* context, int, const char*, const char* table, sqlite3_int64) {
        auto* hook = static_cast<Hook*>(context);
        if (std::string_view(table) != "music_tracks" || hook->push->joinable()) return;
        sqlite3* connection = hook->db;
        *hook->push = std::thread([connection] {
          EXPECT_TRUE(create_block(connection, 9000, Bytes{9, 9}, 0, testing::at("2024-01-01T00:00:00Z")));
        });
      },
      &hook);
  MediaLibrary library;
  auto report = import_directories({music()}, db, library);
  ASSERT_TRUE(push.joinable()) << "no track row was ever inserted";
  push.join();
  sqlite3_update_hook(db, nullptr, nullptr);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().failure, ImportRunFailure::RowsNotCommitted);
  ASSERT_TRUE(std::holds_alternative<SqlError>(report.error().cause));
  EXPECT_EQ(report.error().message(), "The scan's catalogue rows could not be committed: " +
                                          std::get<SqlError>(report.error().cause).message);
  EXPECT_EQ(count("music_tracks"), 0u);
  EXPECT_EQ(select_blocks(db, BlockFilter::All).size(), 1u);
  EXPECT_EQ(read_block_bytes(*get_block(db, 9000)).value(), (Bytes{9, 9}));
  for (auto list_block : kMediaListBlocks) EXPECT_FALSE(fs::exists(file_path(list_block()))) << list_block();
  EXPECT_FALSE(fs::exists(file_path(kHeadBlockId)));
  EXPECT_EQ(sqlite3_get_autocommit(db), 1);
}

}  // namespace
}  // namespace quorvel
