#include "platform/linux/flac.hpp"

#include <gtest/gtest.h>

#include "unit/support/flac_builder.hpp"
#include "unit/support/media_tools.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::TempDir;

std::optional<FlacStream> probe_text(const std::string& bytes, bool with_pictures = false) {
  return probe_flac(as_bytes(bytes), with_pictures);
}

TEST(ProbeFlac, ReadsStreamInfoAndCommentsInOrder) {
  auto stream = probe_text(testing::flac::header(
      44100, 441000, {"TITLE=Song", "artist=Band", "no equals sign", "Album=A=B", "TITLE=Second", "bad=\xFF"}));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->sample_rate, 44100u);
  EXPECT_EQ(stream->total_samples, 441000u);
  EXPECT_EQ(stream->comments, (std::vector<FlacComment>{{"TITLE", "Song"},
                                                        {"artist", "Band"},
                                                        {"Album", "A=B"},
                                                        {"TITLE", "Second"},
                                                        {"bad", "\xEF\xBF\xBD"}}));
  EXPECT_TRUE(stream->pictures.empty());
}

TEST(ProbeFlac, UnknownLengthIsAbsent) {
  auto stream = probe_text(testing::flac::header(48000, 0, {}));
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->total_samples);
}

TEST(ProbeFlac, PicturesOnlyWhenAskedFor) {
  std::string bytes = testing::flac::header(44100, 1, {"TITLE=x"}, 1000);
  EXPECT_TRUE(probe_text(bytes)->pictures.empty());
  auto stream = probe_text(bytes, true);
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->pictures.size(), 1u);
  EXPECT_EQ(stream->pictures[0].mime_type, "image/jpeg");
  EXPECT_EQ(stream->pictures[0].data, Bytes(1000, 'p'));
}

TEST(ProbeFlac, FailsForEveryPrefixThatEndsInsideTheMetadata) {
  std::string bytes = testing::flac::header(44100, 1000, {"TITLE=t", "ALBUM=a"}, 300, 50);
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    EXPECT_FALSE(probe_text(bytes.substr(0, length))) << "prefix of " << length << " bytes";
  }
  EXPECT_TRUE(probe_text(bytes));
  // Bytes after the metadata (the audio frames) are not looked at.
  EXPECT_TRUE(probe_text(bytes + std::string(100, '\x55')));
}

// The blocks that the decoder only steps over (padding, and pictures not
// asked for) are left out of what it reads; the last block left is marked
// as the last, wherever the ones left out stood.
TEST(ProbeFlac, BlocksSteppedOverChangeNothingWhereverTheyStand) {
  using testing::flac::block;
  const std::string info = block(0, testing::flac::stream_info(44100, 7), false);
  const std::string picture = testing::flac::picture(std::string(600, 'p'));
  const std::string comments = testing::flac::vorbis_comments({"TITLE=t"});
  const std::string padding(300, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t pictures;
  };
  const std::vector<Case> cases = {
      {"a picture last", "fLaC" + info + block(4, comments, false) + block(6, picture, true), 1},
      {"padding last", "fLaC" + info + block(4, comments, false) + block(1, padding, true), 0},
      {"padding, picture and padding around the comments",
       "fLaC" + info + block(1, padding, false) + block(6, picture, false) + block(4, comments, false) +
           block(1, padding, false) + block(6, picture, true),
       2},
      {"padding before the stream information", "fLaC" + block(1, padding, false) + info + block(4, comments, true), 0},
      // Not read unless asked for, so its contents are not looked at either.
      {"a picture whose body is not one", "fLaC" + info + block(6, "junk", false) + block(4, comments, true), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = probe_text(c.bytes);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->sample_rate, 44100u);
    EXPECT_EQ(stream->total_samples, 7u);
    EXPECT_EQ(stream->comments, (std::vector<FlacComment>{{"TITLE", "t"}}));
    if (c.pictures > 0) {
      auto with_pictures = probe_text(c.bytes, true);
      ASSERT_TRUE(with_pictures);
      EXPECT_EQ(with_pictures->pictures.size(), c.pictures);
      EXPECT_EQ(with_pictures->comments, stream->comments);
    }
  }
  EXPECT_FALSE(probe_text("fLaC" + info + block(6, "junk", false) + block(4, comments, true), true));
  // Left with no stream information, the stream is still refused.
  EXPECT_FALSE(probe_text("fLaC" + block(1, padding, false) + block(4, comments, true)));
}

TEST(ProbeFlac, RejectsWhatIsNotFlac) {
  EXPECT_FALSE(probe_text("ID3\x04 and then fLaC"));
  EXPECT_FALSE(probe_text(std::string(100, '\0')));
  // A comment count far beyond what the block holds.
  std::string body = testing::flac::le32(0) + testing::flac::le32(0x7FFFFFFF);
  std::string bytes = "fLaC" + testing::flac::block(0, testing::flac::stream_info(44100, 1), false) +
                      testing::flac::block(4, body, true);
  EXPECT_FALSE(probe_text(bytes));
}

TEST(ProbeFlacRealFiles, TagsWrittenByMetaflac) {
  QUORVEL_REQUIRE_TOOL("ffmpeg");
  QUORVEL_REQUIRE_TOOL("metaflac");
  TempDir dir;
  std::string path = dir.file("song.flac");
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", "2", path}));
  ASSERT_TRUE(testing::run_tool("metaflac", {"--remove-all-tags", "--set-tag=TITLE=Café", "--set-tag=Artist=Band",
                                             "--set-tag=DATE=2001", path}));
  std::string bytes = testing::read_whole(path);
  auto stream = probe_text(bytes);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->sample_rate, 22050u);
  EXPECT_EQ(stream->total_samples, 44100u);
  EXPECT_EQ(stream->comments,
            (std::vector<FlacComment>{{"TITLE", "Café"}, {"Artist", "Band"}, {"DATE", "2001"}}));
}

}  // namespace
}  // namespace quorvel
