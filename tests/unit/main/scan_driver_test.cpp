#include "main/scan_driver.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/media_statements.hpp"
#include "platform/linux/runtime.hpp"
#include "unit/storage/storage_fixture.hpp"
#include "unit/support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::TempDir;

// The scan of `run` on a first-start data folder, with one stored track
// whose preview every completed scan offers.
class ScanDriverTest : public testing::StorageTest {
 public:
  void SetUp() override {
    StorageTest::SetUp();
    set_first_start_registry();
    ASSERT_TRUE(insert_block_row(db, Block{301, 0, {}, 0, CONTENT_REF_LOCAL, Bytes{0}, std::nullopt}));
    ASSERT_TRUE(insert_music_artist_row(db, Artist{1, "A"}));
    ASSERT_TRUE(insert_music_album_row(db, Album{2, "B", std::nullopt, 1, 2001, std::nullopt}));
    ASSERT_TRUE(insert_music_track_row(db, Track{5, "C", 2, 1, 301, Duration{1, 0}, std::nullopt, std::nullopt}));
  }

  void scan(App& app) {
    Runtime runtime(2);
    runtime.block_on(scan_directories({media_.path().string()}, app));
  }

  // A folder with nothing to import: the scan still writes the lists and
  // the head file, and offers the stored track.
  TempDir media_;
};

TEST_F(ScanDriverTest, AScanAfterASignOutWritesNothing) {
  App signed_out(opened_.catalogue, "fingerprint", std::nullopt);
  signed_out.mark_signed_out();
  scan(signed_out);
  EXPECT_FALSE(file_exists(0));
  for (std::uint32_t list : {5u, 6u, 7u}) EXPECT_FALSE(file_exists(list)) << "list block " << list;
  EXPECT_EQ(signed_out.media_library.preview_list.size(), 0u);

  // The same scan by a process that has not signed out.
  App running(opened_.catalogue, "fingerprint", std::nullopt);
  scan(running);
  EXPECT_TRUE(file_exists(0));
  for (std::uint32_t list : {5u, 6u, 7u}) EXPECT_TRUE(file_exists(list)) << "list block " << list;
  EXPECT_EQ(running.media_library.preview_list.size(), 1u);
}

TEST_F(ScanDriverTest, AFailedListWriteEndsTheProcessWithItsErrorLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A folder where the artists' list file belongs makes its write fail.
  std::filesystem::create_directories(file_path(5) + "/x");
  App app(opened_.catalogue, "fingerprint", std::nullopt);
  EXPECT_EXIT(scan(app), ::testing::ExitedWithCode(1),
              "^\\[error\\] \\[block\\] failed to write the file of block 5: [^\n]+\n$");
}

TEST_F(ScanDriverTest, AFailedHeadWriteEndsTheProcessWithItsErrorLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::filesystem::create_directories(file_path(0) + "/x");
  App app(opened_.catalogue, "fingerprint", std::nullopt);
  EXPECT_EXIT(scan(app), ::testing::ExitedWithCode(1),
              "^\\[error\\] \\[block\\] failed to write index block to store: Is a directory\n$");
}

}  // namespace
}  // namespace quorvel
