// A folder of real media made by ffmpeg and exiftool, read the way the
// folder scan reads each file: as a photo, as a track and as a show.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "imports/media_import.hpp"
#include "imports/import_options.hpp"
#include "photos/photo_exif.hpp"
#include "unit/support/media_tools.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::TempDir;

struct FolderResults {
  std::map<std::string, PhotoNewOptions> photos;
  std::map<std::string, TrackCreateOptions> tracks;
  std::map<std::string, ShowBuildOptions> shows;
  std::vector<std::string> warnings;
};

// Each file as the scan takes it: first as a photo, then through the
// per-file import.
FolderResults read_folder(const std::filesystem::path& folder) {
  FolderResults results;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ImportFileHandle handle{entry.path().string(), entry.path().filename().string(), true};
    if (auto photos = photo_options_from_file(handle)) {
      for (auto& photo : *photos) results.photos.emplace(handle.path, std::move(photo));
    }
    ImportResults imported;
    import_media_file(handle, imported, [&](std::string_view line) { results.warnings.emplace_back(line); });
    EXPECT_LE(imported.size(), 1u) << handle.path;
    for (const auto& options : imported) {
      if (const auto* track = options->as<TrackCreateOptions>()) results.tracks.emplace(handle.path, *track);
      if (const auto* show = options->as<ShowBuildOptions>()) results.shows.emplace(handle.path, *show);
    }
  }
  return results;
}

AnyFileHandle in_place(const TempDir& dir, const std::string& name) {
  return AnyFileHandle::System{ImportFileHandle{dir.file(name), name, true}};
}

TEST(MediaFolder, RealFilesGiveTheirTracksShowsAndPhotos) {
  QUORVEL_REQUIRE_TOOL("ffmpeg");
  QUORVEL_REQUIRE_TOOL("ffprobe");
  QUORVEL_REQUIRE_TOOL("exiftool");
  TempDir dir;
  auto video = [&](const std::string& name, const std::string& size, const std::string& seconds) {
    return testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25", "-f", "lavfi", "-i",
                                "sine=sample_rate=48000", "-t", seconds, "-c:v", "libx264", "-preset", "ultrafast",
                                "-pix_fmt", "yuv420p", "-c:a", "aac", dir.file(name)});
  };
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "3", "-metadata",
                                   "title=Tone", "-metadata", "album=Tests", "-metadata", "artist=Generator",
                                   "-metadata", "date=2001", "-metadata", "track=4", dir.file("01 Tone.flac")}));
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "1", "-metadata",
                                   "title=No Date", dir.file("02 Undated.flac")}));
  ASSERT_TRUE(video("Big Film (2019).mkv", "320x240", "2"));
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x240", "-frames:v", "1",
                                   dir.file("Big Film (2019) - thumbnail.jpg")}));
  ASSERT_TRUE(video("Short (02-29-2020).mp4", "176x144", "1"));
  ASSERT_TRUE(video("Odd (soon).mkv", "64x64", "1"));
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", dir.file("holiday.jpg")}));
  ASSERT_TRUE(testing::run_tool("exiftool", {"-q", "-overwrite_original", "-IFD0:Make=Nikon", "-IFD0:Orientation#=3",
                                             dir.file("holiday.jpg")}));
  dir.write("notes.txt", "not media at all, long enough to have both windows");

  FolderResults results = read_folder(dir.path());

  ASSERT_EQ(results.tracks.size(), 1u);
  TrackCreateOptions tone;
  tone.track_title = "Tone";
  tone.album_title = "Tests";
  tone.artist_name = "Generator";
  tone.duration = Duration{3, 0};
  tone.audio_file = in_place(dir, "01 Tone.flac");
  tone.track_number = 4;
  tone.release_year = 2001;
  EXPECT_EQ(results.tracks.at("01 Tone.flac"), tone);

  ASSERT_EQ(results.shows.size(), 2u);
  const ShowBuildOptions& film = results.shows.at("Big Film (2019).mkv");
  EXPECT_EQ(film.mime_type, MimeType::Mkv);
  EXPECT_EQ(film.resolution, (Resolution{320, 240}));
  EXPECT_EQ(film.metadata.movie().title, "Big Film");
  EXPECT_EQ(film.metadata.movie().release_date, (ReleaseDate{ReleaseDate::Year{2019}}));
  EXPECT_NEAR(film.metadata.movie().duration_in_seconds, 2.0, 0.1);
  EXPECT_EQ(film.thumbnail_image_handle, (ImageBuildOptions{MimeType::Jpeg, ImageOrientation::Vertical,
                                                            in_place(dir, "Big Film (2019) - thumbnail.jpg")}));
  EXPECT_EQ(film.any_file_handle, in_place(dir, "Big Film (2019).mkv"));

  const ShowBuildOptions& short_film = results.shows.at("Short (02-29-2020).mp4");
  EXPECT_EQ(short_film.mime_type, MimeType::Mp4);
  EXPECT_EQ(short_film.resolution, (Resolution{176, 144}));
  EXPECT_EQ(short_film.metadata.movie().title, "Short");
  EXPECT_EQ(short_film.metadata.movie().release_date, (ReleaseDate{ReleaseDate::FullDate{CalendarDate{2020, 2, 29}}}));
  EXPECT_NEAR(short_film.metadata.movie().duration_in_seconds, 1.0, 0.1);
  EXPECT_FALSE(short_film.thumbnail_image_handle);

  EXPECT_EQ(results.warnings, (std::vector<std::string>{"[warning] Skipping '\"Odd (soon).mkv\"': Failed to parse "
                                                        "release date from 'soon'.\n"}));

  // Both JPEGs are photos; the videos, the music and the text are not.
  ASSERT_EQ(results.photos.size(), 2u);
  const PhotoNewOptions& holiday = results.photos.at("holiday.jpg");
  EXPECT_EQ(holiday.src, (ImportFileHandle{dir.file("holiday.jpg"), "holiday.jpg", true}));
  EXPECT_EQ(holiday.detected_mime_type, MimeType::Jpeg);
  EXPECT_EQ(holiday.orientation, ImageOrientation::Rotate180);
  EXPECT_EQ(holiday.user_md.name, "holiday");
  EXPECT_EQ(holiday.photo_md.camera_make, "Nikon");
  EXPECT_EQ(results.photos.at("Big Film (2019) - thumbnail.jpg").photo_md, photos::PhotoMetadata{});
}

}  // namespace
}  // namespace quorvel
