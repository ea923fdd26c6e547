#include "imports/create.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "audio/album.hpp"
#include "audio/artist.hpp"
#include "db/media_statements.hpp"
#include "db/sync.hpp"
#include "imports/media_import.hpp"
#include "unit/storage/storage_fixture.hpp"
#include "unit/support/flac_builder.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel {

inline void PrintTo(const Track& v, std::ostream* out) { *out << debug_value(v); }
inline void PrintTo(const Show& v, std::ostream* out) { *out << debug_value(v); }
inline void PrintTo(const Image& v, std::ostream* out) { *out << debug_value(v); }
inline void PrintTo(const Video& v, std::ostream* out) { *out << debug_value(v); }
inline void PrintTo(const Album& v, std::ostream* out) { *out << debug_value(v); }
inline void PrintTo(const Artist& v, std::ostream* out) { *out << debug_value(v); }

namespace {

using testing::TempDir;
namespace flac = testing::flac;

// A FLAC header (no audio frames) with tags and, optionally, a picture whose
// bytes are given; `padding` bytes stand between the picture and the
// comments, so that the metadata can outgrow the first read.
std::string flac_file(const std::string& picture = "", std::size_t padding = 0) {
  std::string out = "fLaC" + flac::block(0, flac::stream_info(44100, 44100), false);
  if (!picture.empty()) out += flac::block(6, flac::picture(picture), false);
  if (padding > 0) out += flac::block(1, std::string(padding, '\0'), false);
  out += flac::block(4, flac::vorbis_comments({"TITLE=t", "ALBUM=a", "ARTIST=r", "DATE=2001"}), true);
  return out;
}

const std::string kPng = "\x89PNG\r\n\x1a\nnot really a png";

AnyFileHandle local(const std::string& path) {
  auto slash = path.rfind('/');
  return AnyFileHandle::System{ImportFileHandle{path, path.substr(slash + 1), true}};
}

AnyFileHandle remote(std::uint64_t content_id) { return AnyFileHandle::RemoteBlock{PeerRemoteRef{77, content_id}}; }

ShowMetadata movie(const std::string& title, double seconds = 600) {
  return MovieMetadata{Movie{title, ReleaseDate::Year{2019}, seconds}};
}

ShowBuildOptions show_options(AnyFileHandle video, std::optional<ImageBuildOptions> poster) {
  ShowBuildOptions options;
  options.mime_type = MimeType::Mkv;
  options.resolution = {1920, 1080};
  options.metadata = movie("Film");
  options.thumbnail_image_handle = std::move(poster);
  options.any_file_handle = std::move(video);
  return options;
}

TrackCreateOptions track_options(std::string title, std::string album, std::string artist, AnyFileHandle audio) {
  TrackCreateOptions options;
  options.track_title = std::move(title);
  options.album_title = std::move(album);
  options.artist_name = std::move(artist);
  options.duration = Duration{1, 0};
  options.audio_file = std::move(audio);
  return options;
}

const Bytes kJpegFrame = {0xFF, 0xD8, 0xFF, 0xE0, 'f', 'r', 'a', 'm', 'e'};

// A grabber that must not be reached.
std::optional<Bytes> no_grab(const std::string&, double) {
  ADD_FAILURE() << "a frame was taken";
  return std::nullopt;
}

class CreateMediaTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_TRUE(start_storage(opened_));
    first_block_ = peek(kTypeIdBlocks);
  }

  // The next id of a type, without taking it.
  static std::uint32_t peek(std::uint16_t type_id) {
    std::uint32_t id = id_allocator().next_id(type_id);
    id_allocator().set_next_id(type_id, id);
    return id;
  }

  std::size_t count(std::string_view table) {
    return execute_fixed_statement(db, fmt::format("SELECT count(*) FROM {};", table)).at(0).at(0).as_id().value();
  }

  std::uint32_t first_block_ = 0;
  TempDir media_;
};

// ---- shows -------------------------------------------------------------------

TEST_F(CreateMediaTest, FirstShowOnAnEmptyCatalogue) {
  std::string film = media_.write("Film (2019).mkv", "video");
  std::string thumb = media_.write("Film (2019) - thumbnail.png", "poster");
  auto show = create_show(show_options(local(film), ImageBuildOptions{MimeType::Png, ImageOrientation::Vertical,
                                                                        local(thumb)}),
                          db, no_grab);
  ASSERT_TRUE(show) << show.error().message;
  EXPECT_EQ(*show, (Show{0, "Film", 0, movie("Film"), 0}));
  EXPECT_EQ(select_shows(db, ShowQuery::All{}), std::vector<Show>{*show});
  EXPECT_EQ(select_videos(db, VideoQuery::All{}),
            (std::vector<Video>{Video{0, first_block_, MimeType::Mkv, {1920, 1080}}}));
  EXPECT_EQ(select_images(db, ImageQuery::All{}),
            (std::vector<Image>{Image{0, first_block_ + 1, MimeType::Png, ImageOrientation::Vertical}}));
  // Both contents stay where they are, referenced in place.
  EXPECT_EQ(content_ref_path(get_block(db, first_block_).value()), film);
  EXPECT_EQ(content_ref_path(get_block(db, first_block_ + 1).value()), thumb);
  EXPECT_FALSE(file_exists(first_block_));
}

TEST_F(CreateMediaTest, ALocalVideoWithoutPosterGetsAFrameOfItsOwn) {
  std::string film = media_.write("Film (2019).mkv", "video");
  std::vector<std::pair<std::string, double>> asked;
  auto grab = [&](const std::string& path, double seconds) -> std::optional<Bytes> {
    asked.emplace_back(path, seconds);
    return kJpegFrame;
  };
  auto show = create_show(show_options(local(film), std::nullopt), db, grab);
  ASSERT_TRUE(show) << show.error().message;
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, double>>{{film, 600.0}}));
  auto poster = image_by_id(db, show->poster_img_id);
  ASSERT_TRUE(poster);
  EXPECT_EQ(*poster, (Image{0, first_block_ + 1, MimeType::Jpeg, ImageOrientation::Vertical}));
  EXPECT_EQ(file_bytes(first_block_ + 1), kJpegFrame);
}

TEST_F(CreateMediaTest, AShowThatCannotHaveAPosterStoresNothing) {
  std::string film = media_.write("Film (2019).mkv", "video");
  auto failing = [](const std::string&, double) -> std::optional<Bytes> { return std::nullopt; };
  struct Case {
    const char* label;
    AnyFileHandle video;
  } cases[] = {{"local video, no frame", local(film)}, {"offered by another device", remote(make_content_id(300, 4))}};
  for (auto& c : cases) {
    auto show = create_show(show_options(c.video, std::nullopt), db, failing);
    EXPECT_FALSE(show) << c.label;
  }
  EXPECT_TRUE(select_blocks(db, BlockFilter::All).empty());
  EXPECT_EQ(count("videos") + count("images") + count("shows"), 0u);
  EXPECT_EQ(peek(kTypeIdBlocks), first_block_);
  EXPECT_EQ(peek(Video::type_id), 0u);
}

TEST_F(CreateMediaTest, AShowOfAnotherDeviceReferencesItsContent) {
  auto show = create_show(show_options(remote(make_content_id(300, 4)),
                                       ImageBuildOptions{MimeType::Jpeg, ImageOrientation::Rotate90CW,
                                                         remote(make_content_id(2, 9))}),
                          db, no_grab);
  ASSERT_TRUE(show) << show.error().message;
  Block video_block = get_block(db, first_block_).value();
  Block poster_block = get_block(db, first_block_ + 1).value();
  EXPECT_TRUE(video_block.is_remote_reference());
  EXPECT_EQ(decode_compact<PeerRemoteRef>(*video_block.inline_content), (PeerRemoteRef{77, make_content_id(300, 4)}));
  EXPECT_EQ(decode_compact<PeerRemoteRef>(*poster_block.inline_content), (PeerRemoteRef{77, make_content_id(2, 9)}));
  EXPECT_EQ(image_by_id(db, show->poster_img_id)->orientation, ImageOrientation::Rotate90CW);
  // Both are references only: flag 8 alone, no bytes and no file of their own.
  for (const Block& block : {video_block, poster_block}) {
    EXPECT_EQ(block.reserved_flags, CONTENT_REF_REMOTE) << block.id;
    EXPECT_EQ(block.stored_byte_length, 0u) << block.id;
    EXPECT_FALSE(file_exists(block.id)) << block.id;
  }
}

// ---- tracks ------------------------------------------------------------------

TEST_F(CreateMediaTest, FirstTrackTakesItsCoverFromTheFilesFirstPicture) {
  std::string song = media_.write("song.flac", flac_file(kPng));
  auto options = track_options("Song", "Album", "Artist", local(song));
  options.track_number = 3;
  options.disc_number = 1;
  options.release_year = 2001;
  options.album_disc_to_track_count_map = std::map<std::uint16_t, std::uint16_t>{{1, 12}};
  auto track = create_track(options, db);
  ASSERT_TRUE(track) << track.error().message;

  // Ids in order: the artist, the cover's block and image, the audio block,
  // the album, the track.
  EXPECT_EQ(*track, (Track{0, "Song", 0, 0, first_block_ + 1, Duration{1, 0}, 3, 1}));
  EXPECT_EQ(select_music_artists(db, MusicArtistQuery::All{}), (std::vector<Artist>{Artist{0, "Artist"}}));
  EXPECT_EQ(select_music_albums(db, MusicAlbumQuery::All{}),
            (std::vector<Album>{Album{0, "Album", 0, 0, 2001, std::nullopt}}));
  // Whatever the picture's real kind, the cover is a JPEG of the picture's
  // bytes in a block file of its own.
  EXPECT_EQ(image_by_id(db, 0), (Image{0, first_block_, MimeType::Jpeg, ImageOrientation::Vertical}));
  EXPECT_EQ(file_bytes(first_block_), testing::bytes_of(kPng));
  EXPECT_EQ(content_ref_path(get_block(db, first_block_ + 1).value()), song);
}

TEST_F(CreateMediaTest, TwoTracksOfOneAlbumShareItAndTheSecondFileIsNotReadForACover) {
  std::string one = media_.write("1.flac", flac_file(kPng));
  std::string two = media_.write("2.flac", flac_file("another picture"));
  ASSERT_TRUE(create_track(track_options("One", "Album", "Artist", local(one)), db));
  auto second = create_track(track_options("Two", "Album", "Artist", local(two)), db);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->album_id, 0);
  EXPECT_EQ(second->artist_id, 0);
  EXPECT_EQ(count("music_artists"), 1u);
  EXPECT_EQ(count("music_albums"), 1u);
  EXPECT_EQ(count("images"), 1u);
  EXPECT_EQ(count("music_tracks"), 2u);
}

TEST_F(CreateMediaTest, NamesAreComparedExactly) {
  std::string song = media_.write("song.flac", flac_file());
  ASSERT_TRUE(create_track(track_options("S", "Gold", "Abba", local(song)), db));
  ASSERT_TRUE(create_track(track_options("S", "Gold", "ABBA", local(song)), db));
  ASSERT_TRUE(create_track(track_options("S", "Gold", "ABBA", local(song)), db));
  EXPECT_EQ(select_music_artists(db, MusicArtistQuery::All{}),
            (std::vector<Artist>{Artist{0, "Abba"}, Artist{1, "ABBA"}}));
  auto albums = select_music_albums(db, MusicAlbumQuery::All{});
  ASSERT_EQ(albums.size(), 2u);
  EXPECT_EQ(albums[0].artist_id, 0);
  EXPECT_EQ(albums[1].artist_id, 1);
  // No picture in the file: albums without cover.
  EXPECT_FALSE(albums[0].art_image_id);
}

// The rows noted for the tracks before must give what the lookups give:
// for a name met again after others, for the same title by another artist,
// and after a row that the catalogue refused, which must not be noted.
TEST_F(CreateMediaTest, TheRowsSeenOfTheTracksBeforeGiveTheRowsTheLookupsWould) {
  std::string song = media_.write("song.flac", flac_file());
  TrackRowsSeen seen;
  struct Made {
    std::string album;
    std::string artist;
    std::int32_t album_id = -1;
    std::int32_t artist_id = -1;
  };
  auto add = [&](const std::string& album, const std::string& artist) -> std::optional<Made> {
    auto created = create_track(track_options("S", album, artist, local(song)), db, album_cover_from_file, seen);
    if (!created) return std::nullopt;
    auto album_row = select_music_albums(db, MusicAlbumQuery::ById{static_cast<std::uint32_t>(*created->album_id)});
    auto artist_row = select_music_artists(db, MusicArtistQuery::ById{static_cast<std::uint32_t>(*created->artist_id)});
    if (album_row.size() != 1 || artist_row.size() != 1) return std::nullopt;
    EXPECT_EQ(album_row[0].artist_id, created->artist_id);
    return Made{album_row[0].title, artist_row[0].name, *created->album_id, *created->artist_id};
  };
  auto first = add("A", "R");
  ASSERT_TRUE(first);
  EXPECT_EQ(add("A", "R")->album_id, first->album_id);
  auto other_album = add("B", "R");
  ASSERT_TRUE(other_album);
  EXPECT_NE(other_album->album_id, first->album_id);
  EXPECT_EQ(other_album->artist_id, first->artist_id);
  EXPECT_EQ(add("A", "R")->album_id, first->album_id);
  auto other_artist = add("A", "Q");
  ASSERT_TRUE(other_artist);
  EXPECT_EQ(other_artist->album, "A");
  EXPECT_EQ(other_artist->artist, "Q");
  EXPECT_NE(other_artist->album_id, first->album_id);
  EXPECT_EQ(add("A", "R")->album_id, first->album_id);
  EXPECT_EQ(add("A", "Q")->album_id, other_artist->album_id);

  // The next artist id is held by a row of another name: the new artist's
  // row is refused, and the next try takes a new id.
  id_allocator().set_next_id(Artist::type_id, 40);
  ASSERT_TRUE(insert_music_artist_row(db, Artist{40, "Other"}));
  EXPECT_FALSE(add("C", "P"));
  auto after_refused_artist = add("C", "P");
  ASSERT_TRUE(after_refused_artist);
  EXPECT_EQ(after_refused_artist->artist, "P");
  EXPECT_EQ(after_refused_artist->album, "C");

  // The same for an album of an artist that is found.
  id_allocator().set_next_id(Album::type_id, 50);
  ASSERT_TRUE(insert_music_album_row(db, Album{50, "Other", std::nullopt, first->artist_id, std::nullopt, std::nullopt}));
  EXPECT_FALSE(add("D", "R"));
  auto after_refused_album = add("D", "R");
  ASSERT_TRUE(after_refused_album);
  EXPECT_EQ(after_refused_album->album, "D");
  EXPECT_EQ(after_refused_album->artist_id, first->artist_id);
  EXPECT_EQ(add("D", "R")->album_id, after_refused_album->album_id);

  // Forgotten, the rows are looked up again and found.
  seen.forget();
  EXPECT_EQ(add("D", "R")->album_id, after_refused_album->album_id);
  EXPECT_EQ(count("music_artists"), 4u);
  EXPECT_EQ(count("music_albums"), 6u);
}

TEST_F(CreateMediaTest, ACoverBeyondTheFirstReadIsStillFound) {
  std::string late = media_.write("late.flac", [&] {
    std::string out = "fLaC" + flac::block(0, flac::stream_info(44100, 44100), false);
    out += flac::block(1, std::string(kAudioReadSteps[0] + 1000, '\0'), false);
    out += flac::block(6, flac::picture("late picture"), true);
    return out;
  }());
  ASSERT_TRUE(create_track(track_options("S", "A", "R", local(late)), db));
  EXPECT_EQ(file_bytes(first_block_), testing::bytes_of("late picture"));
  EXPECT_FALSE(album_cover_from_file(ImportFileHandle{media_.file("missing.flac"), "missing.flac", true}));
  EXPECT_FALSE(album_cover_from_file(ImportFileHandle{media_.write("x.flac", "not flac"), "x.flac", true}));
}

TEST_F(CreateMediaTest, RemoteTracksStoreTheOfferedArtworkOnlyForANewAlbum) {
  auto first = track_options("One", "Album", "Artist", remote(make_content_id(200, 1)));
  first.artwork_file = ImageBuildOptions{MimeType::Png, ImageOrientation::Vertical, remote(make_content_id(2, 5))};
  auto second = first;
  second.track_title = "Two";
  second.audio_file = remote(make_content_id(200, 2));
  second.artwork_file->any_file_handle = remote(make_content_id(2, 6));

  auto one = create_track(first, db);
  auto two = create_track(second, db);
  ASSERT_TRUE(one && two);
  // Offered content comes before its artwork.
  EXPECT_EQ(one->audio_id, first_block_);
  EXPECT_EQ(image_by_id(db, 0), (Image{0, first_block_ + 1, MimeType::Png, ImageOrientation::Vertical}));
  EXPECT_EQ(two->audio_id, first_block_ + 2);
  EXPECT_EQ(count("images"), 1u);
  EXPECT_EQ(select_blocks(db, BlockFilter::All).size(), 3u);
  EXPECT_EQ(decode_compact<PeerRemoteRef>(*get_block(db, two->audio_id)->inline_content),
            (PeerRemoteRef{77, make_content_id(200, 2)}));
  Block artwork = get_block(db, first_block_ + 1).value();
  EXPECT_EQ(artwork.reserved_flags, CONTENT_REF_REMOTE);
  EXPECT_FALSE(file_exists(artwork.id));
  EXPECT_EQ(decode_compact<PeerRemoteRef>(*artwork.inline_content), (PeerRemoteRef{77, make_content_id(2, 5)}));
}

TEST_F(CreateMediaTest, ARemoteTrackWithoutArtworkGetsAnAlbumWithoutArt) {
  auto options = track_options("One", "Album", "Artist", remote(make_content_id(200, 1)));
  options.release_year = 1999;
  options.album_disc_to_track_count_map = std::map<std::uint16_t, std::uint16_t>{{1, 9}};
  auto track = create_track(options, db);
  ASSERT_TRUE(track) << track.error().message;

  auto albums = select_music_albums(db, MusicAlbumQuery::All{});
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_FALSE(albums[0].art_image_id);
  EXPECT_EQ(albums[0].release_year, 1999);
  EXPECT_EQ(count("images"), 0u);
  auto blocks = select_blocks(db, BlockFilter::All);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].id, track->audio_id);
  EXPECT_EQ(blocks[0].reserved_flags, CONTENT_REF_REMOTE);
  EXPECT_FALSE(file_exists(track->audio_id));
  EXPECT_EQ(decode_compact<PeerRemoteRef>(*blocks[0].inline_content), (PeerRemoteRef{77, make_content_id(200, 1)}));
}

TEST_F(CreateMediaTest, ACreationWhoseRowIdsHaveRunOutIsRefusedAndStoresNothing) {
  std::string film = media_.write("f.mkv", "v");
  std::string song = media_.write("song.flac", flac_file(kPng));
  const ImageBuildOptions stored_poster{MimeType::Jpeg, ImageOrientation::Vertical, AnyFileHandle::Blob{kJpegFrame}};
  auto show = [&]() -> std::optional<StorageError> {
    auto created = create_show(show_options(local(film), stored_poster), db, no_grab);
    return created ? std::nullopt : std::optional(created.error());
  };
  auto track = [&]() -> std::optional<StorageError> {
    auto created = create_track(track_options("Song", "Album", "Artist", local(song)), db);
    return created ? std::nullopt : std::optional(created.error());
  };
  auto image = [&]() -> std::optional<StorageError> {
    auto created = store_image(AnyFileHandle::Blob{kJpegFrame}, MimeType::Jpeg, ImageOrientation::Vertical, db);
    return created ? std::nullopt : std::optional(created.error());
  };
  struct Case {
    const char* name;
    std::uint16_t type_id;
    std::function<std::optional<StorageError>()> create;
    const char* table;
  };
  const std::vector<Case> cases = {
      {"a show, no video id", Video::type_id, show, "videos"},
      {"a show, no poster id", Image::type_id, show, "images"},
      {"a show, no show id", Show::type_id, show, "shows"},
      {"a track, no artist id", Artist::type_id, track, "music_artists"},
      {"a track, no cover id", Image::type_id, track, "images"},
      {"a track, no album id", Album::type_id, track, "music_albums"},
      {"a track, no track id", Track::type_id, track, "music_tracks"},
      {"an image", Image::type_id, image, "images"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id_allocator().set_next_id(c.type_id, kTopRowId);
    EXPECT_EQ(c.create(), (StorageError{StorageErrorKind::Refused,
                                        fmt::format("no row id is left for a new row of {}", c.table)}));
    id_allocator().set_next_id(c.type_id, 0);
    EXPECT_TRUE(select_blocks(db, BlockFilter::All).empty());
    EXPECT_FALSE(file_exists(first_block_));
    for (const char* table : {"images", "videos", "shows", "music_artists", "music_albums", "music_tracks"}) {
      EXPECT_EQ(count(table), 0u) << table;
    }
    EXPECT_EQ(peek(kTypeIdBlocks), first_block_);
  }
  // The last id below the top is still handed out.
  id_allocator().set_next_id(Track::type_id, kTopRowId - 1);
  auto last = create_track(track_options("Song", "Album", "Artist", local(song)), db);
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(last->id, kTopRowId - 1);
  EXPECT_EQ(track(), (StorageError{StorageErrorKind::Refused, "no row id is left for a new row of music_tracks"}));
  EXPECT_EQ(select_music_tracks(db, MusicTrackQuery::All{}), std::vector<Track>{*last});
}

// ---- lookups -----------------------------------------------------------------

TEST_F(CreateMediaTest, LookupsFindWhatWasCreatedAndNothingElse) {
  EXPECT_FALSE(track_by_id(db, 5));
  EXPECT_FALSE(show_by_id(db, make_content_id(300, 0)));
  EXPECT_FALSE(video_by_id(0, db));
  EXPECT_FALSE(image_by_id(db, 0));
  EXPECT_FALSE(image_block(first_block_, db));

  std::string film = media_.write("f.mkv", "v");
  auto show = create_show(show_options(local(film), std::nullopt), db,
                          [](const std::string&, double) -> std::optional<Bytes> { return kJpegFrame; });
  auto track = create_track(track_options("S", "A", "R", remote(make_content_id(200, 3))), db);
  ASSERT_TRUE(show && track);

  EXPECT_EQ(show_by_id(db, make_content_id(300, show->id)), *show);
  // Another type in the high half names no show, even when the row id does.
  EXPECT_FALSE(show_by_id(db, make_content_id(200, show->id)));
  EXPECT_EQ(track_by_id(db, track->id), *track);
  EXPECT_EQ(video_by_id(show->video_id, db)->block_id, first_block_);
  auto poster = image_by_id(db, show->poster_img_id);
  ASSERT_TRUE(poster);
  EXPECT_EQ(image_block(poster->block_id, db)->stored_byte_length, kJpegFrame.size());
}

TEST(PosterFrameArguments, OneJpegFrameATenthOfTheWayIn) {
  using Arguments = std::vector<std::string>;
  EXPECT_EQ(poster_frame_arguments("/v/Film.mkv", 600.0),
            (Arguments{"-v", "error", "-ss", "60", "-i", "/v/Film.mkv", "-frames:v", "1", "-an", "-f", "image2pipe",
                       "-c:v", "mjpeg", "-"}));
  // Short, unknown or absurd durations take the first frame.
  for (double seconds : {0.0, 2.0, -5.0, std::numeric_limits<double>::quiet_NaN(), 1e300}) {
    EXPECT_EQ(poster_frame_arguments("/v/a.mp4", seconds)[3], "0") << seconds;
  }
  EXPECT_EQ(poster_frame_arguments("-odd.mp4", 1)[5], "./-odd.mp4");
}

}  // namespace
}  // namespace quorvel
