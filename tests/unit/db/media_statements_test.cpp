#include "db/media_statements.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/shared/fatal.hpp"
#include "unit/db/catalogue_fixture.hpp"

namespace quorvel {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class MediaStatementsTest : public testing::CatalogueTest {
 protected:
  void insert(const Image& image) { ASSERT_TRUE(insert_image_row(db, image)); }
  void insert(const Video& video) { ASSERT_TRUE(insert_video_row(db, video)); }
  void insert(const Artist& artist) { ASSERT_TRUE(insert_music_artist_row(db, artist)); }
  void insert(const Album& album) { ASSERT_TRUE(insert_music_album_row(db, album)); }
  void insert(const Track& track) { ASSERT_TRUE(insert_music_track_row(db, track)); }
  void insert(const Show& show) { ASSERT_TRUE(insert_show_row(db, show)); }

  // An artist, an album by it and a track on it, each with its block.
  void add_music(std::uint32_t id, const std::string& artist, const std::string& album, const std::string& track) {
    add_block(1000 + id);
    insert(Artist{id, artist});
    insert(Album{id, album, std::nullopt, static_cast<std::int32_t>(id), std::nullopt, std::nullopt});
    insert(Track{id, track, static_cast<std::int32_t>(id), static_cast<std::int32_t>(id), 1000 + id, Duration{1, 0},
                 std::nullopt, std::nullopt});
  }

  std::vector<std::uint32_t> album_ids(MusicAlbumQuery query) {
    std::vector<std::uint32_t> ids;
    for (const Album& album : select_music_albums(db, std::move(query))) ids.push_back(album.id);
    return ids;
  }
  std::vector<std::uint32_t> track_ids(MusicTrackQuery query) {
    std::vector<std::uint32_t> ids;
    for (const Track& track : select_music_tracks(db, std::move(query))) ids.push_back(track.id);
    return ids;
  }
};

ShowMetadata movie(std::string title) { return MovieMetadata{Movie{std::move(title), ReleaseDate::Year{2001}, 5.0}}; }

TEST_F(MediaStatementsTest, ImagesRoundTripEveryMimeTypeAndOrientation) {
  add_block(1);
  std::vector<Image> images;
  for (std::uint32_t index = 0; index < kMimeTypeVariantCount; ++index) {
    images.push_back(Image{index, 1, *mime_type_from_index(index),
                           *image_orientation_from_value(index % kImageOrientationVariantCount)});
  }
  images.push_back(Image{4294967295u, 1, MimeType::Png, ImageOrientation::Rotate270CW});
  for (const Image& image : images) insert(image);

  EXPECT_EQ(select_images(db, ImageQuery::All{}), images);
  EXPECT_THAT(select_images(db, ImageQuery::ById{4294967295u}), ElementsAre(images.back()));
  EXPECT_TRUE(select_images(db, ImageQuery::ById{99}).empty());
  EXPECT_EQ(run("SELECT count(*) FROM images WHERE cached_img_src_js IS NULL;")[0].at(0),
            SqlValue::integer(static_cast<std::int32_t>(images.size())));
}

TEST_F(MediaStatementsTest, VideoResolutionsRoundTripExactly) {
  add_block(1);
  const std::vector<Resolution> sizes = {
      {1920, 1080},
      {0, 0},
      {65535, 1},
      {0x7FF80000u, 1},            // the pattern of a NaN
      {0x7FF00000u, 0},            // of infinity
      {1072693248u, 0},            // of 1.0, which SQLite would turn into an integer
      {4294967295u, 4294967295u},  // of a negative NaN
  };
  std::vector<Video> videos;
  for (std::uint32_t i = 0; i < sizes.size(); ++i) videos.push_back(Video{i, 1, MimeType::Mkv, sizes[i]});
  for (const Video& video : videos) insert(video);

  EXPECT_EQ(select_videos(db, VideoQuery::All{}), videos);
  EXPECT_THAT(select_videos(db, VideoQuery::ById{1}), ElementsAre(videos[1]));
  EXPECT_EQ(run("SELECT count(*) FROM videos WHERE cached_video_src_js IS NULL;")[0].at(0),
            SqlValue::integer(static_cast<std::int32_t>(videos.size())));
}

TEST_F(MediaStatementsTest, ArtistsAreFoundByExactNameAndById) {
  insert(Artist{1, "Nina Simone"});
  insert(Artist{2147483648u, "nina simone"});

  EXPECT_THAT(select_music_artists(db, MusicArtistQuery::ByName{"Nina Simone"}), ElementsAre(Artist{1, "Nina Simone"}));
  EXPECT_TRUE(select_music_artists(db, MusicArtistQuery::ByName{"NINA SIMONE"}).empty());
  EXPECT_TRUE(select_music_artists(db, MusicArtistQuery::ByName{"Nina"}).empty());
  EXPECT_THAT(select_music_artists(db, MusicArtistQuery::ById{2147483648u}),
              ElementsAre(Artist{2147483648u, "nina simone"}));
  EXPECT_EQ(select_music_artists(db, MusicArtistQuery::All{}).size(), 2u);
}

TEST_F(MediaStatementsTest, AlbumsKeepOptionalColumnsAndLoseTheirDiscMap) {
  add_block(1);
  insert(Image{3, 1, MimeType::Jpeg, ImageOrientation::Horizontal});
  insert(Artist{1, "A"});
  Album full{2, "B", 3, 1, 2001, std::map<std::uint16_t, std::uint16_t>{{1, 10}}};
  Album bare{4, "B", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  insert(full);
  insert(bare);

  Album full_back = full;
  full_back.discs.reset();
  EXPECT_THAT(select_music_albums(db, MusicAlbumQuery::All{}), ElementsAre(full_back, bare));
  EXPECT_THAT(select_music_albums(db, MusicAlbumQuery::ById{4}), ElementsAre(bare));
}

TEST_F(MediaStatementsTest, AlbumByTitleAndArtistNeverMatchesAMissingArtist) {
  insert(Artist{0, "A"});
  insert(Album{1, "Blue", std::nullopt, 0, std::nullopt, std::nullopt});
  insert(Album{2, "Blue", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  insert(Album{3, "blue", std::nullopt, 0, std::nullopt, std::nullopt});

  EXPECT_THAT(album_ids(MusicAlbumQuery::ByTitleAndArtist{"Blue", 0}), ElementsAre(1u));
  EXPECT_TRUE(album_ids(MusicAlbumQuery::ByTitleAndArtist{"Blue", 7}).empty());
}

TEST_F(MediaStatementsTest, EqualNamesAndTitlesComeInTheOrderTheyWereInserted) {
  // Ids out of order, so that only the insertion order gives 9, 3, 7.
  for (std::uint32_t id : {9u, 3u, 7u}) insert(Artist{id, "Same"});
  insert(Artist{1, "Other"});
  std::vector<std::uint32_t> artist_ids;
  for (const Artist& artist : select_music_artists(db, MusicArtistQuery::ByName{"Same"})) artist_ids.push_back(artist.id);
  EXPECT_THAT(artist_ids, ElementsAre(9u, 3u, 7u));

  for (std::uint32_t id : {8u, 2u, 6u}) insert(Album{id, "Blue", std::nullopt, 3, std::nullopt, std::nullopt});
  insert(Album{4, "Blue", std::nullopt, 9, std::nullopt, std::nullopt});
  EXPECT_THAT(album_ids(MusicAlbumQuery::ByTitleAndArtist{"Blue", 3}), ElementsAre(8u, 2u, 6u));
}

TEST_F(MediaStatementsTest, AlbumSearchLooksAtTitleTracksAndArtist) {
  add_music(1, "Miles Davis", "Kind of Blue", "So What");
  add_music(2, "John Coltrane", "Giant Steps", "Naima");
  add_music(3, "Bill Evans", "Sunday", "Gloria's Step");
  // A second matching track must not repeat its album.
  ASSERT_TRUE(insert_music_track_row(db, Track{4, "Naima (take 2)", 2, 2, 1002, {}, {}, {}}));

  EXPECT_THAT(album_ids(MusicAlbumQuery::Search{"blue"}), ElementsAre(1u));
  EXPECT_THAT(album_ids(MusicAlbumQuery::Search{"naima"}), ElementsAre(2u));
  EXPECT_THAT(album_ids(MusicAlbumQuery::Search{"EVANS"}), ElementsAre(3u));
  EXPECT_THAT(album_ids(MusicAlbumQuery::Search{"Step"}), UnorderedElementsAre(2u, 3u));
  // % and _ in the text act as wildcards.
  EXPECT_THAT(album_ids(MusicAlbumQuery::Search{"Kind%Blue"}), ElementsAre(1u));
  EXPECT_THAT(album_ids(MusicAlbumQuery::Search{"Gloria_s"}), ElementsAre(3u));
  EXPECT_TRUE(album_ids(MusicAlbumQuery::Search{"Monk"}).empty());
}

TEST_F(MediaStatementsTest, TracksKeepOptionalColumnsAndMillisecondDurations) {
  add_block(1);
  Track bare{1, "Intro", std::nullopt, std::nullopt, 1, Duration{0, 0}, std::nullopt, std::nullopt};
  Track numbered{2, "Outro", std::nullopt, std::nullopt, 1, Duration{205, 999'600'000}, 65535, 2};
  insert(bare);
  insert(numbered);

  Track numbered_back = numbered;
  numbered_back.duration = Duration{205, 999'000'000};
  EXPECT_THAT(select_music_tracks(db, MusicTrackQuery::All{}), ElementsAre(bare, numbered_back));
  EXPECT_EQ(run("SELECT duration_ms FROM music_tracks WHERE id = 2;")[0].at(0), SqlValue::integer(205999));
  EXPECT_THAT(select_music_tracks(db, MusicTrackQuery::ById{2}), ElementsAre(numbered_back));
  EXPECT_THAT(track_ids(MusicTrackQuery::ByAudioId{1}), ElementsAre(1u, 2u));
  EXPECT_TRUE(track_ids(MusicTrackQuery::ByAudioId{2}).empty());
}

TEST_F(MediaStatementsTest, LongDurationsAreHeldAtTheColumnsLargestValue) {
  struct Case {
    Duration duration;
    std::uint32_t milliseconds;
  };
  const std::vector<Case> cases = {
      {{2147483, 648'000'000}, 2147483648u},  // past the signed range, still exact
      {{4294967, 295'000'000}, 4294967295u},
      {{4294967, 296'000'000}, 4294967295u},
      {{18446744073709551615ull, 999'999'999}, 4294967295u},
  };
  add_block(1);
  for (std::uint32_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(duration_column_value(cases[i].duration), cases[i].milliseconds);
    insert(Track{i, "long", {}, {}, 1, cases[i].duration, {}, {}});
    auto back = select_music_tracks(db, MusicTrackQuery::ById{i});
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].duration, duration_from_column(cases[i].milliseconds));
  }
}

TEST_F(MediaStatementsTest, TrackQueriesByAlbumAndSearch) {
  add_music(1, "Miles Davis", "Kind of Blue", "So What");
  add_music(2, "John Coltrane", "Giant Steps", "Blue Train");
  ASSERT_TRUE(insert_music_track_row(db, Track{3, "Freddie Freeloader", 1, 1, 1001, {}, {}, {}}));
  Album kind_of_blue = select_music_albums(db, MusicAlbumQuery::ById{1}).at(0);

  EXPECT_THAT(track_ids(MusicTrackQuery::ByAlbum{kind_of_blue}), UnorderedElementsAre(1u, 3u));
  EXPECT_THAT(track_ids(MusicTrackQuery::Search{"blue"}), UnorderedElementsAre(1u, 2u, 3u));
  EXPECT_THAT(track_ids(MusicTrackQuery::Search{"coltrane"}), ElementsAre(2u));
  EXPECT_THAT(track_ids(MusicTrackQuery::Search{"freddie"}), ElementsAre(3u));
}

TEST_F(MediaStatementsTest, ShowsRoundTripTheirMetadata) {
  add_block(1);
  insert(Image{3, 1, MimeType::Jpeg, ImageOrientation::Vertical});
  insert(Video{1, 1, MimeType::Mp4, {1280, 720}});
  Show show{7, "The Kid", 1, MovieMetadata{Movie{"The Kid", ReleaseDate::FullDate{{1921, 2, 6}}, 3060.5}}, 3};
  insert(show);
  insert(Show{8, "Modern Times", 1, movie("Modern Times"), 3});

  EXPECT_THAT(select_shows(db, ShowQuery::ById{7}), ElementsAre(show));
  EXPECT_TRUE(select_shows(db, ShowQuery::ById{9}).empty());
  EXPECT_EQ(select_shows(db, ShowQuery::All{}).size(), 2u);
  std::vector<std::uint32_t> found;
  for (const Show& s : select_shows(db, ShowQuery::Search{"TIMES"})) found.push_back(s.id);
  EXPECT_THAT(found, ElementsAre(8u));
}

TEST_F(MediaStatementsTest, InsertsReportRefusedRowsAndKeepWhatIsStored) {
  add_block(1);
  insert(Artist{1, "A"});

  auto duplicate = insert_music_artist_row(db, Artist{1, "B"});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_TRUE(duplicate.error().is_constraint());

  struct Case {
    const char* name;
    std::expected<void, SqlError> result;
  };
  const std::vector<Case> orphans = {
      {"image without block", insert_image_row(db, Image{1, 9, MimeType::Jpeg, ImageOrientation::Vertical})},
      {"video without block", insert_video_row(db, Video{1, 9, MimeType::Mkv, {1, 1}})},
      {"album without artist row", insert_music_album_row(db, Album{1, "X", std::nullopt, 5, {}, {}})},
      {"track without album row", insert_music_track_row(db, Track{1, "X", 5, 1, 1, {}, {}, {}})},
      {"track without block", insert_music_track_row(db, Track{1, "X", {}, 1, 9, {}, {}, {}})},
      {"show without video", insert_show_row(db, Show{1, "X", 9, movie("X"), 9})},
  };
  for (const Case& c : orphans) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_TRUE(c.result.error().is_constraint());
  }
  EXPECT_THAT(select_music_artists(db, MusicArtistQuery::All{}), ElementsAre(Artist{1, "A"}));
  EXPECT_TRUE(select_music_tracks(db, MusicTrackQuery::All{}).empty());
}

TEST_F(MediaStatementsTest, RowsThatNoInsertCouldWriteAreFatal) {
  add_block(1);
  run("INSERT INTO images(id, block_id, mime_type, orientation) VALUES (1, 1, 999, 0);");
  EXPECT_THROW(select_images(db, ImageQuery::All{}), FatalError);
  run("INSERT INTO videos(id, block_id, mime_type, resolution) VALUES (1, 1, 2000, 0);");
  EXPECT_THROW(select_videos(db, VideoQuery::All{}), FatalError);
}

TEST(MediaColumnForms, ResolutionBytesAreWidthThenHeightBigEndian) {
  EXPECT_EQ(resolution_column_value({1920, 1080}), (Bytes{0, 0, 0x07, 0x80, 0, 0, 0x04, 0x38}));
  EXPECT_EQ(resolution_from_column(SqlValue::integer(0)), std::nullopt);
  EXPECT_EQ(resolution_from_column(SqlValue::bytes({1, 2, 3})), std::nullopt);
}

}  // namespace
}  // namespace quorvel
