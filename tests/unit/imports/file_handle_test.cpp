#include "imports/file_handle.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace quorvel {
namespace {

class ImportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("quorvel_file_handle_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    std::ofstream(path_, std::ios::binary) << "0123456789";
    handle_ = ImportFileHandle{path_, std::filesystem::path(path_).filename().string(), true};
  }
  void TearDown() override { std::remove(path_.c_str()); }

  std::string path_;
  ImportFileHandle handle_;
};

TEST_F(ImportFileTest, OpensAndReadsRanges) {
  EXPECT_EQ(open_import_file(handle_), 10u);
  auto middle = read_file_range(handle_, 2, 5);
  ASSERT_TRUE(middle.has_value());
  EXPECT_EQ(*middle, (Bytes{'2', '3', '4'}));
  EXPECT_EQ(read_file_range(handle_, 4, 4), Bytes{});
}

TEST_F(ImportFileTest, UnreadableRangesGiveNothing) {
  EXPECT_EQ(read_file_range(handle_, 8, 12), std::nullopt);
  EXPECT_EQ(read_file_range(handle_, 5, 2), std::nullopt);
  ImportFileHandle missing{path_ + ".missing", "x", true};
  EXPECT_FALSE(open_import_file(missing).has_value());
  EXPECT_EQ(read_file_range(missing, 0, 1), std::nullopt);
}

}  // namespace
}  // namespace quorvel
