#include "storage/mime_detect.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unit/support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::TempDir;
using namespace std::string_literals;

std::string pad_to(std::string bytes, std::size_t size, char fill = '.') {
  if (bytes.size() < size) bytes.append(size - bytes.size(), fill);
  return bytes;
}

std::string bin(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

struct Case {
  const char* label;
  std::string content;
  const char* name;
  std::optional<MimeType> expected;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }
};

class DetectMimeType : public ::testing::TestWithParam<Case> {};

TEST_P(DetectMimeType, GivesTheKindOfTheContent) {
  const Case& c = GetParam();
  TempDir dir;
  std::string path = dir.write(c.name[0] == '\0' ? "unnamed" : c.name, c.content);
  EXPECT_EQ(detect_mime_type(path, c.name), c.expected) << c.label;
}

const std::string kJpegHead = bin({0xFF, 0xD8, 0xFF, 0xE0});
const std::string kJpegEnd = bin({0xFF, 0xD9});
const std::string kTiffLe = bin({0x49, 0x49, 0x2A, 0x00});
const std::string kPng = bin({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});

INSTANTIATE_TEST_SUITE_P(
    SignatureTable, DetectMimeType,
    ::testing::Values(
        Case{"heic brand", pad_to("\0\0\0\x18" "ftypheic"s, 40), "a.heic", MimeType::Heic},
        Case{"webp", pad_to("RIFF\x10\0\0\0WEBPVP8 "s, 40), "a.webp", MimeType::WebP},
        Case{"riff wave is nothing", pad_to("RIFF\x10\0\0\0WAVEfmt "s, 40), "a.wav", std::nullopt},
        Case{"png", pad_to(kPng, 40), "a.png", MimeType::Png},
        Case{"jpeg", pad_to(kJpegHead, 1000) + kJpegEnd, "a.jpg", MimeType::Jpeg},
        Case{"jpeg with trailing data", pad_to(kJpegHead, 1000) + kJpegEnd + "trail", "a.jpg", std::nullopt},
        Case{"jpeg of exactly 25 bytes", pad_to(kJpegHead, 23) + kJpegEnd, "a.jpg", MimeType::Jpeg},
        Case{"jpeg named dng stays jpeg", pad_to(kJpegHead, 100) + kJpegEnd, "a.dng", MimeType::Jpeg},
        Case{"pbm ascii", pad_to("P1\n", 30), "a", MimeType::Pbm},
        Case{"pbm binary", pad_to("P4\n", 30), "a", MimeType::Pbm},
        Case{"pgm", pad_to("P5\n", 30), "a", MimeType::Pgm},
        Case{"ppm", pad_to("P3\n", 30), "a", MimeType::Ppm},
        Case{"tiff", pad_to(kTiffLe, 40), "a.tif", MimeType::Tiff},
        Case{"bigtiff big-endian", pad_to(bin({0x4D, 0x4D, 0x00, 0x2B}), 40), "a.tif", MimeType::Tiff},
        Case{"bigtiff little-endian", pad_to(bin({0x49, 0x49, 0x2B, 0x00}), 40), "a.tif", MimeType::Tiff},
        Case{"tiff named .dng", pad_to(kTiffLe, 40), "raw.dng", MimeType::Dng},
        Case{"tiff named .DNG", pad_to(bin({0x4D, 0x4D, 0x00, 0x2A}), 40), "raw.DNG", MimeType::Dng},
        Case{"tiff named .Dng", pad_to(kTiffLe, 40), "raw.Dng", MimeType::Dng},
        Case{"tiff named only .dng", pad_to(kTiffLe, 40), ".dng", MimeType::Tiff},
        Case{"tiff named dng", pad_to(kTiffLe, 40), "dng", MimeType::Tiff},
        Case{"tiff named .dng.tif", pad_to(kTiffLe, 40), "x.dng.tif", MimeType::Tiff},
        Case{"gif87a", pad_to("GIF87a", 40), "a.gif", MimeType::Gif},
        Case{"gif89a", pad_to("GIF89a", 40), "a.gif", MimeType::Gif},
        Case{"ico", pad_to(bin({0, 0, 1, 0}), 40), "a.ico", MimeType::Ico},
        Case{"flac", pad_to("fLaC", 40), "a.mkv", MimeType::Flac},
        Case{"matroska named flac", pad_to(bin({0x1A, 0x45, 0xDF, 0xA3}), 40), "a.flac", MimeType::Mkv},
        Case{"webm is mkv", pad_to(bin({0x1A, 0x45, 0xDF, 0xA3}) + "webm", 40), "a.webm", MimeType::Mkv},
        Case{"mp4 isom", pad_to("\0\0\0\x20" "ftypisom"s, 40), "a.mp4", MimeType::Mp4},
        Case{"mp4 MSNV", pad_to("\0\0\0\x20" "ftypMSNV"s, 40), "a.mp4", MimeType::Mp4},
        Case{"mp4 mp42 brand", pad_to("\0\0\0\x20" "ftypmp42"s, 40), "a.mp4", std::nullopt},
        Case{"heif mif1 brand", pad_to("\0\0\0\x20" "ftypmif1"s, 40), "a.heic", std::nullopt},
        Case{"mp3", pad_to("ID3\x04\0\0"s, 100), "a.mp3", std::nullopt},
        Case{"24 bytes", pad_to("fLaC", 24), "a.flac", std::nullopt},
        Case{"empty", "", "a.flac", std::nullopt},
        Case{"exactly 25 bytes", pad_to("fLaC", 25), "a.flac", MimeType::Flac},
        Case{"svg with xml declaration", "<?xml version=\"1.0\"?>\n<svg xmlns=\"x\"><rect/></svg>\n", "a.svg",
             MimeType::Svg},
        Case{"svg after white space", std::string(21, ' ') + "<svg><g/></svg>", "a.svg", MimeType::Svg},
        Case{"svg in capitals", "<SVG xmlns=\"x\"><rect/><rect/></SVG>", "a.svg", std::nullopt},
        Case{"svg with long trailing comment", "<svg><rect/><rect/></svg><!-- 123456789abcdef -->", "a.svg",
             std::nullopt},
        Case{"svg head ends inside a character", pad_to("<svg>", 24) + "\xC3\xA9" + "<rect/></svg>", "a.svg",
             std::nullopt}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      for (const char* p = info.param.label; *p; ++p) name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
      return name;
    });

TEST(DetectMimeTypeFile, MissingFileOrFolderGivesNothing) {
  TempDir dir;
  EXPECT_EQ(detect_mime_type(dir.file("absent.flac"), "absent.flac"), std::nullopt);
  EXPECT_EQ(detect_mime_type(dir.path().string(), "folder"), std::nullopt);
}

TEST(DetectMimeTypeFile, AHandleIsReadAtItsPathAndNamedByItsFileName) {
  TempDir dir;
  std::string tiff = dir.write("scan.tif", pad_to(kTiffLe, 40));
  EXPECT_EQ(detect_mime_type(ImportFileHandle{tiff, "scan.tif", true}), MimeType::Tiff);
  // Only the handle's file name decides the DNG refinement.
  EXPECT_EQ(detect_mime_type(ImportFileHandle{tiff, "scan.DNG", true}), MimeType::Dng);
  EXPECT_EQ(detect_mime_type(ImportFileHandle{dir.file("absent.tif"), "scan.dng", true}), std::nullopt);
}

TEST(MagicRule, ChainMatchesOnlyWhenEveryLinkMatchesAndCopiesAreDeep) {
  Bytes head(25, 0);
  head[0] = 'A';
  head[1] = 'B';
  Bytes tail(25, 0);
  tail[24] = 'Z';
  MagicRule rule(Bytes{'Z'}, 0, 1, false, std::make_unique<MagicRule>(Bytes{'A', 'B'}, 0, 2, true));
  EXPECT_TRUE(magic_rule_matches(rule, head, tail));

  MagicRule copy = rule;
  copy.next->bytes = {'A', 'C'};
  EXPECT_FALSE(magic_rule_matches(copy, head, tail));
  EXPECT_TRUE(magic_rule_matches(rule, head, tail));

  // A rule reaching past a short window never matches.
  EXPECT_FALSE(magic_rule_matches(MagicRule(Bytes{0, 0}, 24, 26, true), head, tail));
  // Bytes whose length disagrees with the range never match.
  EXPECT_FALSE(magic_rule_matches(MagicRule(Bytes{'A'}, 0, 2, true), head, tail));
}

}  // namespace
}  // namespace quorvel
