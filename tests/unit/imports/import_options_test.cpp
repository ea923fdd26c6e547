#include "imports/import_options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel {
namespace {

TrackCreateOptions track_options() {
  TrackCreateOptions options;
  options.track_title = "So What";
  options.album_title = "Kind of Blue";
  options.artist_name = "Miles Davis";
  options.duration = Duration{562, 0};
  options.audio_file = AnyFileHandle::System{ImportFileHandle{"/music/so_what.flac", "so_what.flac", true}};
  options.track_number = 1;
  return options;
}

ShowBuildOptions show_options() {
  ShowBuildOptions options;
  options.mime_type = MimeType::Mp4;
  options.resolution = {1280, 720};
  options.metadata = MovieMetadata{Movie{"The Kid", ReleaseDate::Year{1921}, 3060.0}};
  options.thumbnail_image_handle =
      ImageBuildOptions{MimeType::Png, ImageOrientation::Horizontal, AnyFileHandle::RemoteBlock{{9, 8}}};
  options.any_file_handle = AnyFileHandle::RemoteBlock{{9, make_content_id(300, 1)}};
  return options;
}

TEST(ImportOptionsList, EachEntryKnowsItsKind) {
  std::vector<std::unique_ptr<ImportOptions>> results;
  results.push_back(make_import_options(track_options()));
  results.push_back(make_import_options(show_options()));
  results.push_back(make_import_options(PhotoNewOptions{}));

  ASSERT_NE(results[0]->as<TrackCreateOptions>(), nullptr);
  EXPECT_EQ(results[0]->as<TrackCreateOptions>()->track_title, "So What");
  EXPECT_EQ(results[0]->as<ShowBuildOptions>(), nullptr);
  ASSERT_NE(results[1]->as<ShowBuildOptions>(), nullptr);
  EXPECT_EQ(results[1]->as<ShowBuildOptions>()->resolution, (Resolution{1280, 720}));
  EXPECT_TRUE(std::holds_alternative<PhotoNewOptions*>(results[2]->as_any()));

  const ImportOptions& read_only = *results[1];
  EXPECT_NE(read_only.as<ShowBuildOptions>(), nullptr);
  EXPECT_EQ(read_only.as<PhotoNewOptions>(), nullptr);
}

TEST(ImportOptionsList, CopiesAreDeep) {
  auto original = make_import_options(track_options());
  auto copy = original->clone();
  auto* copied = copy->as<TrackCreateOptions>();
  ASSERT_NE(copied, nullptr);
  std::get<AnyFileHandle::System>(copied->audio_file.value).handle.os_file = "/elsewhere";
  copy.reset();
  const auto* kept = original->as<TrackCreateOptions>();
  EXPECT_EQ(std::get<AnyFileHandle::System>(kept->audio_file.value).handle.os_file, "/music/so_what.flac");
  EXPECT_EQ(*kept, track_options());
}

TEST(ImportOptionsList, DebugPrintNamesKindAndFields) {
  EXPECT_EQ(make_import_options(track_options())->debug_print(),
            "TrackCreateOptions { track_title: \"So What\", album_title: \"Kind of Blue\", "
            "artist_name: \"Miles Davis\", duration: 562.000000000s, audio_file: System(ImportFileHandle { "
            "os_file: \"/music/so_what.flac\", path: \"so_what.flac\", flag_should_reference_file_in_place: true }), "
            "artwork_file: None, track_number: Some(1), disc_number: None, release_year: None, "
            "album_disc_to_track_count_map: None }");
  EXPECT_EQ(make_import_options(show_options())->debug_print(),
            "ShowBuildOptions { mime_type: Mp4, resolution: Resolution { width: 1280, height: 720 }, "
            "metadata: MovieMetadata(Movie { title: \"The Kid\", release_date: Year(1921), "
            "duration_in_seconds: 3060.0 }), thumbnail_image_handle: Some(ImageBuildOptions { mime_type: Png, "
            "orientation: Horizontal, any_file_handle: RemoteBlock(PeerRemoteRef { peer_device_id: 9, "
            "peer_content_id: 8 }) }), any_file_handle: RemoteBlock(PeerRemoteRef { peer_device_id: 9, "
            "peer_content_id: 1288490188801 }) }");
}

}  // namespace
}  // namespace quorvel
