#include "photos/photo_exif.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "unit/support/media_tools.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::TempDir;
using Rationals = std::vector<UnsignedRational>;

ExifField field(std::uint16_t tag, ExifValue value) { return {tag, std::move(value)}; }

TEST(FoldPhotoExif, OrientationTakesOnlyValuesZeroToEight) {
  struct Case {
    std::vector<ExifField> entries;
    std::uint8_t expected;
  } cases[] = {
      {{}, 0},
      {{field(274, std::uint16_t{6})}, 6},
      {{field(274, std::uint16_t{0})}, 0},
      {{field(274, std::uint16_t{8})}, 8},
      {{field(274, std::uint16_t{6}), field(274, std::uint16_t{9})}, 6},
      {{field(274, std::uint16_t{3}), field(274, std::uint16_t{65535})}, 3},
      {{field(274, std::uint16_t{3}), field(274, std::monostate{})}, 3},
      {{field(274, std::uint16_t{3}), field(274, std::string("6"))}, 3},
      {{field(274, std::uint16_t{3}), field(274, std::uint16_t{5})}, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_photo_exif(c.entries).orientation, c.expected);
}

TEST(FoldPhotoExif, MakeAndDateFollowTheLastUsableEntry) {
  ExifDateTime when{2021, 6, 1, 12, 34, 56, 120};
  auto values = fold_photo_exif({field(271, std::string("Canon")), field(36868, when), field(36868, std::monostate{}),
                                 field(36867, ExifDateTime{1999, 1, 1, 0, 0, 0, 0})});
  EXPECT_EQ(values.camera_make, "Canon");
  // A later entry without a date-time does not undo the earlier one, and the
  // original time (36867) is not the digitised time.
  EXPECT_EQ(values.created_at, when);

  // A Make entry without text clears the make.
  EXPECT_EQ(fold_photo_exif({field(271, std::string("Canon")), field(271, ExifOtherValue{})}).camera_make,
            std::nullopt);
}

TEST(FoldPhotoExif, GpsRationalsAndReferencesPairUp) {
  Rationals pittsburgh{{40, 1}, {26, 1}, {46, 1}};
  auto north = fold_photo_exif({field(1, std::string("N")), field(2, pittsburgh)});
  ASSERT_TRUE(north.gps_coords_lat);
  EXPECT_NEAR(*north.gps_coords_lat, 40.446111, 1e-6);
  EXPECT_FALSE(north.gps_coords_lon);

  auto west = fold_photo_exif({field(4, Rationals{{79, 1}, {30, 1}}), field(3, std::string("W"))});
  EXPECT_EQ(west.gps_coords_lon, -79.5);
  EXPECT_FALSE(west.gps_coords_lat);

  // A later reference entry without text removes the reference again.
  auto cleared = fold_photo_exif({field(1, std::string("N")), field(2, pittsburgh), field(1, std::monostate{})});
  EXPECT_FALSE(cleared.gps_coords_lat);
  // So does a later position entry of another kind.
  auto wrong_kind = fold_photo_exif({field(1, std::string("N")), field(2, pittsburgh), field(2, std::uint16_t{4})});
  EXPECT_FALSE(wrong_kind.gps_coords_lat);
}

TEST(GpsCoordinateFromExif, DegreesMinutesSecondsAndReference) {
  struct Case {
    const char* label;
    std::optional<Rationals> rationals;
    std::optional<std::string> reference;
    std::optional<double> expected;
  } cases[] = {
      {"d m s north", Rationals{{40, 1}, {26, 1}, {46, 1}}, "N", 40.0 + 26.0 / 60 + 46.0 / 3600},
      {"south", Rationals{{40, 1}, {26, 1}, {46, 1}}, "S", -(40.0 + 26.0 / 60 + 46.0 / 3600)},
      {"lower-case s", Rationals{{40, 1}}, "s", -40.0},
      {"long s upper-cases to S", Rationals{{40, 1}}, "\xC5\xBF", -40.0},
      {"lower-case w", Rationals{{40, 1}}, "w", -40.0},
      {"east", Rationals{{40, 1}}, "E", 40.0},
      {"longer reference", Rationals{{40, 1}}, "South", 40.0},
      {"empty reference", Rationals{{40, 1}}, "", 40.0},
      {"one rational", Rationals{{40, 1}}, "N", 40.0},
      {"two rationals", Rationals{{40, 1}, {30, 1}}, "N", 40.5},
      {"fourth ignored", Rationals{{40, 1}, {30, 1}, {36, 1}, {99, 1}}, "N", 40.51},
      {"fractions", Rationals{{4044, 100}, {0, 1}, {0, 1}}, "N", 40.44},
      {"no rationals", Rationals{}, "N", std::nullopt},
      {"no reference", Rationals{{40, 1}}, std::nullopt, std::nullopt},
      {"reference only", std::nullopt, "N", std::nullopt},
      {"zero denominator", Rationals{{40, 1}, {30, 0}}, "N", std::nullopt},
      {"zero denominator past the third is ignored", Rationals{{40, 1}, {0, 1}, {0, 1}, {1, 0}}, "N", 40.0},
  };
  for (const auto& c : cases) {
    auto got = gps_coordinate_from_exif(c.rationals, c.reference);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.label;
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-9) << c.label;
    }
  }
}

TEST(PhotoDisplayName, DropsTheExtension) {
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  } cases[] = {
      {"IMG_0001.JPG", "IMG_0001"}, {"archive.tar.gz", "archive.tar"}, {".hidden", ".hidden"},
      {"name.", "name"},            {"plain", "plain"},                {"", std::nullopt},
      {"..", std::nullopt},         {".", std::nullopt},               {"bad\xFF.jpg", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(photo_display_name(c.name), c.expected) << c.name;
}

TEST(ReadExifEntries, RefusesBytesWithoutExifData) {
  EXPECT_FALSE(read_exif_entries(as_bytes("not an image at all")));
  EXPECT_FALSE(read_exif_entries(as_bytes(std::string("\xFF\xD8\xFF\xD9"))));
  EXPECT_FALSE(read_exif_entries(as_bytes(std::string("II*\0\x08\0\0\0\xFF\xFF", 10))));
  EXPECT_FALSE(read_exif_entries(as_bytes(std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16))));
  // A PNG chunk length that runs past the end.
  EXPECT_FALSE(read_exif_entries(as_bytes(std::string("\x89PNG\r\n\x1A\n\x7F\xFF\xFF\xFF" "eXIf", 16))));
}

class PhotoExifFromFile : public ::testing::TestWithParam<const char*> {};

TEST_P(PhotoExifFromFile, ReadsTheTagsExiftoolWrote) {
  QUORVEL_REQUIRE_TOOL("ffmpeg");
  QUORVEL_REQUIRE_TOOL("exiftool");
  TempDir dir;
  std::string path = dir.file(std::string("photo.") + GetParam());
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", path}));

  auto bare = photo_exif_from_file(path);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, PhotoExifValues{});

  ASSERT_TRUE(testing::run_tool(
      "exiftool", {"-q", "-overwrite_original", "-IFD0:Make=Canon", "-IFD0:Orientation#=6",
                   "-ExifIFD:CreateDate=2021:06:01 12:34:56", "-ExifIFD:OffsetTimeDigitized=+02:00",
                   "-GPS:GPSLatitude=40.446111", "-GPS:GPSLatitudeRef=S", "-GPS:GPSLongitude=79.982",
                   "-GPS:GPSLongitudeRef=E", path}));
  auto values = photo_exif_from_file(path);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->orientation, 6);
  EXPECT_EQ(values->camera_make, "Canon");
  EXPECT_EQ(values->created_at, (ExifDateTime{2021, 6, 1, 12, 34, 56, 120}));
  ASSERT_TRUE(values->gps_coords_lat && values->gps_coords_lon);
  EXPECT_NEAR(*values->gps_coords_lat, -40.446111, 1e-5);
  EXPECT_NEAR(*values->gps_coords_lon, 79.982, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Containers, PhotoExifFromFile, ::testing::Values("jpg", "tiff", "png", "webp"));

TEST(PhotoExifFromFileLimits, ExifBeyondTheFirstBytesIsNotFoundAndMissingFilesFail) {
  QUORVEL_REQUIRE_TOOL("ffmpeg");
  QUORVEL_REQUIRE_TOOL("exiftool");
  TempDir dir;
  std::string path = dir.file("big.png");
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "nullsrc=size=64x48", "-frames:v", "1", path}));
  // A large text chunk in front of the Exif chunk pushes it past the limit.
  std::string comment = dir.write("comment.txt", std::string(400000, 'c'));
  ASSERT_TRUE(testing::run_tool("exiftool", {"-q", "-overwrite_original", "-PNG:Comment<=" + comment,
                                             "-IFD0:Make=Canon", path}));
  auto values = photo_exif_from_file(path);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->camera_make, std::nullopt);
  EXPECT_FALSE(photo_exif_from_file(dir.file("missing.jpg")));
}

TEST(ReadPhotoFile, ImagesGiveOneEntryOtherFilesNone) {
  TempDir dir;
  std::string flac = dir.write("a.flac", "fLaC" + std::string(100, '\0'));
  auto audio = read_photo_file(flac, "a.flac");
  ASSERT_TRUE(audio);
  EXPECT_TRUE(audio->empty());
  std::string unknown = dir.write("notes.txt", std::string(100, 'n'));
  EXPECT_TRUE(read_photo_file(unknown, "notes.txt")->empty());
  EXPECT_TRUE(read_photo_file(dir.file("missing.jpg"), "missing.jpg")->empty());

  std::string gif = dir.write("anim.gif", "GIF89a" + std::string(100, 'g'));
  auto image = read_photo_file(gif, "anim.gif");
  ASSERT_TRUE(image);
  ASSERT_EQ(image->size(), 1u);
  EXPECT_EQ((*image)[0].detected_mime_type, MimeType::Gif);
  EXPECT_EQ((*image)[0].exif, PhotoExifValues{});
  EXPECT_EQ((*image)[0].name, "anim");

  std::string svg = dir.write("logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect/></svg>\n");
  auto vector = read_photo_file(svg, "logo.svg");
  ASSERT_TRUE(vector);
  ASSERT_EQ(vector->size(), 1u);
  EXPECT_EQ((*vector)[0].detected_mime_type, MimeType::Svg);

  // Two readings of one file differ only in when they were made.
  auto again = read_photo_file(gif, "anim.gif");
  EXPECT_EQ((*again)[0].name, (*image)[0].name);
  EXPECT_LE((*image)[0].added_at, (*again)[0].added_at);
}

TEST(ExifDateTimeInstant, LocalTimeMinusItsOffset) {
  struct Case {
    ExifDateTime local;
    const char* utc;
  } cases[] = {
      {{2021, 6, 1, 12, 34, 56, 0}, "2021-06-01T12:34:56Z"},
      {{2021, 6, 1, 12, 34, 56, 120}, "2021-06-01T10:34:56Z"},
      {{2021, 1, 1, 0, 30, 0, 60}, "2020-12-31T23:30:00Z"},
      {{2021, 12, 31, 20, 0, 0, -330}, "2022-01-01T01:30:00Z"},
      {{1969, 12, 31, 23, 59, 59, 0}, "1969-12-31T23:59:59Z"},
      {{2016, 12, 31, 23, 59, 60, 0}, "2016-12-31T23:59:60Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(exif_date_time_instant(c.local)), c.utc) << c.utc;
}

TEST(PhotoOptionsFromFile, TheRecordOfAnImageAndNoneOfOtherFiles) {
  TempDir dir;
  std::string gif = dir.write("anim.gif", "GIF89a" + std::string(100, 'g'));
  auto before = DateTime::now();
  auto options = photo_options_from_file(ImportFileHandle{gif, "anim.gif", true});
  ASSERT_TRUE(options);
  ASSERT_EQ(options->size(), 1u);
  const PhotoNewOptions& photo = (*options)[0];
  EXPECT_EQ(photo.src, (ImportFileHandle{gif, "anim.gif", true}));
  EXPECT_EQ(photo.detected_mime_type, MimeType::Gif);
  EXPECT_EQ(photo.orientation, ImageOrientation::Vertical);
  EXPECT_EQ(photo.user_md.name, "anim");
  EXPECT_LE(before, photo.user_md.added_at);
  EXPECT_LE(photo.user_md.added_at, DateTime::now());
  EXPECT_EQ(photo.photo_md, photos::PhotoMetadata{});

  std::string flac = dir.write("a.flac", "fLaC" + std::string(100, '\0'));
  auto audio = photo_options_from_file(ImportFileHandle{flac, "a.flac", true});
  ASSERT_TRUE(audio);
  EXPECT_TRUE(audio->empty());
}

TEST(PhotoOptionsFromFile, ExifValuesOfARealPhoto) {
  QUORVEL_REQUIRE_TOOL("ffmpeg");
  QUORVEL_REQUIRE_TOOL("exiftool");
  TempDir dir;
  std::string path = dir.file("IMG_0001.JPG");
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", path}));
  ASSERT_TRUE(testing::run_tool(
      "exiftool", {"-q", "-overwrite_original", "-IFD0:Make=Canon", "-IFD0:Orientation#=8",
                   "-ExifIFD:CreateDate=2021:06:01 12:34:56", "-ExifIFD:OffsetTimeDigitized=+02:00",
                   "-GPS:GPSLatitude=40.5", "-GPS:GPSLatitudeRef=N", "-GPS:GPSLongitude=3.25",
                   "-GPS:GPSLongitudeRef=W", path}));
  auto options = photo_options_from_file(ImportFileHandle{path, "IMG_0001.JPG", true});
  ASSERT_TRUE(options);
  ASSERT_EQ(options->size(), 1u);
  const PhotoNewOptions& photo = (*options)[0];
  EXPECT_EQ(photo.detected_mime_type, MimeType::Jpeg);
  EXPECT_EQ(photo.orientation, ImageOrientation::Rotate270CW);
  EXPECT_EQ(photo.user_md.name, "IMG_0001");
  EXPECT_EQ(photo.photo_md.camera_make, "Canon");
  ASSERT_TRUE(photo.photo_md.created_at);
  EXPECT_EQ(format_rfc3339(*photo.photo_md.created_at), "2021-06-01T10:34:56Z");
  ASSERT_TRUE(photo.photo_md.gps_coords_lat && photo.photo_md.gps_coords_lon);
  EXPECT_NEAR(*photo.photo_md.gps_coords_lat, 40.5, 1e-9);
  EXPECT_NEAR(*photo.photo_md.gps_coords_lon, -3.25, 1e-9);
}

}  // namespace
}  // namespace quorvel
