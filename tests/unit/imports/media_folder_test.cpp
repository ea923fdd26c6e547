// A folder of real media made by ffmpeg and exiftool, read the way the
// folder scan reads each file: as a photo, as a track and as a show.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "imports/media_import.hpp"
#include "photos/photo_exif.hpp"
#include "unit/support/media_tools.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::TempDir;

struct FolderResults {
  std::map<std::string, PhotoFileValues> photos;
  std::map<std::string, TrackValues> tracks;
  std::map<std::string, ShowValues> shows;
  std::vector<std::string> warnings;
};

FolderResults read_folder(const std::filesystem::path& folder) {
  FolderResults results;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string path = entry.path().string();
    std::string name = entry.path().filename().string();
    if (auto photos = read_photo_file(path, name)) {
      for (auto& photo : *photos) results.photos.emplace(name, std::move(photo));
    }
    if (auto track = read_track_file(path, name)) results.tracks.emplace(name, std::move(*track));
    auto show = read_show_file(path, name, [&](std::string_view line) { results.warnings.emplace_back(line); });
    if (show) results.shows.emplace(name, std::move(*show));
  }
  return results;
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
  const TrackValues& tone = results.tracks.at("01 Tone.flac");
  EXPECT_EQ(tone, (TrackValues{"Tone", "Tests", "Generator", Duration{3, 0}, 4, std::nullopt, 2001}));

  ASSERT_EQ(results.shows.size(), 2u);
  const ShowValues& film = results.shows.at("Big Film (2019).mkv");
  EXPECT_EQ(film.mime_type, MimeType::Mkv);
  EXPECT_EQ(film.probe.width, 320u);
  EXPECT_EQ(film.probe.height, 240u);
  EXPECT_NEAR(film.probe.duration, 2.0, 0.1);
  EXPECT_EQ(film.name.title, "Big Film");
  EXPECT_EQ(film.release_date, (ParsedReleaseDate{ReleaseYear{2019}}));
  ASSERT_TRUE(film.poster);
  EXPECT_EQ(film.poster->file_name, "Big Film (2019) - thumbnail.jpg");
  EXPECT_EQ(film.poster->mime_type, MimeType::Jpeg);

  const ShowValues& short_film = results.shows.at("Short (02-29-2020).mp4");
  EXPECT_EQ(short_film.mime_type, MimeType::Mp4);
  EXPECT_EQ(short_film.probe.width, 176u);
  EXPECT_EQ(short_film.probe.height, 144u);
  EXPECT_NEAR(short_film.probe.duration, 1.0, 0.1);
  EXPECT_EQ(short_film.release_date, (ParsedReleaseDate{ReleaseFullDate{CalendarDate{2020, 2, 29}}}));
  EXPECT_FALSE(short_film.poster);

  EXPECT_EQ(results.warnings, (std::vector<std::string>{
                                  "[warning] Skipping '\"Odd (soon).mkv\"': Failed to parse release date from 'soon'.\n"}));

  // Both JPEGs are photos; the videos, the music and the text are not.
  ASSERT_EQ(results.photos.size(), 2u);
  const PhotoFileValues& holiday = results.photos.at("holiday.jpg");
  EXPECT_EQ(holiday.detected_mime_type, MimeType::Jpeg);
  EXPECT_EQ(holiday.name, "holiday");
  EXPECT_EQ(holiday.exif.orientation, 3);
  EXPECT_EQ(holiday.exif.camera_make, "Nikon");
  EXPECT_EQ(results.photos.at("Big Film (2019) - thumbnail.jpg").exif, PhotoExifValues{});
}

}  // namespace
}  // namespace quorvel
