#include "platform/linux/fileio.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "unit/support/bytes.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Each test gets its own base folder and environment, restored afterwards.
class FileioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save("XDG_DATA_HOME", saved_xdg_);
    save("HOME", saved_home_);
    char templ[] = "/tmp/quorvel-fileio-XXXXXX";
    root_ = ::mkdtemp(templ);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    restore("XDG_DATA_HOME", saved_xdg_);
    restore("HOME", saved_home_);
    fs::remove_all(root_);
  }
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::string data_dir() const { return root_.string() + "/com.quorvel.Quorvel"; }

  fs::path root_;
  std::optional<std::string> saved_xdg_, saved_home_;
};

TEST_F(FileioTest, BaseFolderRules) {
  EXPECT_EQ(base_data_folder(), root_.string());
  ::setenv("XDG_DATA_HOME", "relative/path", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(base_data_folder(), "/home/someone/.local/share");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(base_data_folder(), "/home/someone/.local/share");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset: the password database decides.
  auto from_passwd = base_data_folder();
  ASSERT_TRUE(from_passwd.has_value());
  EXPECT_TRUE(from_passwd->ends_with("/.local/share"));
  EXPECT_NE(*from_passwd, "/.local/share");
}

TEST_F(FileioTest, BlockPathsCreateTheFolderOnceWith0700) {
  EXPECT_EQ(block_file_path(0), data_dir() + "/0");
  EXPECT_EQ(block_file_path(4294967295u), data_dir() + "/4294967295");
  struct stat st;
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing folder keeps its permissions.
  ::chmod(data_dir().c_str(), 0755);
  block_file_path(1);
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(FileioTest, WriteReadRewriteRemove) {
  Bytes long_content(1000, 0xAB);
  ASSERT_TRUE(write_block_file(7, long_content));
  EXPECT_EQ(read_block_file(7).value(), long_content);

  Bytes short_content{1, 2, 3};
  ASSERT_TRUE(write_block_file(7, short_content));
  EXPECT_EQ(read_block_file(7).value(), short_content);

  struct stat st;
  ASSERT_EQ(::stat(block_file_path(7).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nothing but the block file is left behind by the writes.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(data_dir())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  ASSERT_TRUE(remove_block_file(7));
  auto missing = read_block_file(7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(remove_block_file(7).error(), std::errc::no_such_file_or_directory);
}

TEST_F(FileioTest, WriteFailureLeavesOldContentAndNoTemporaryFile) {
  ASSERT_TRUE(write_block_file(3, Bytes{9, 9}));
  // A directory where the block file should be makes the rename fail.
  fs::create_directory(data_dir() + "/4");
  fs::create_directory(data_dir() + "/4/x");
  EXPECT_FALSE(write_block_file(4, Bytes{1}));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(data_dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(read_block_file(3).value(), (Bytes{9, 9}));
}

TEST_F(FileioTest, RangeReads) {
  std::string path = root_.string() + "/media.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out << "0123456789";
  }
  auto opened = open_file_with_size(path);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 10u);

  EXPECT_EQ(read_file_at_offset(path, 2, 5).value(), (Bytes{'2', '3', '4'}));
  EXPECT_EQ(read_file_at_offset(path, 0, 10).value().size(), 10u);
  EXPECT_TRUE(read_file_at_offset(path, 10, 10).value().empty());
  EXPECT_TRUE(read_file_at_offset(path, 4, 4).value().empty());
  EXPECT_EQ(read_file_at_offset(path, 8, 11).error(), make_error_code(FileError::UnexpectedEnd));
  EXPECT_EQ(read_file_at_offset(path, 20, 30).error(), make_error_code(FileError::UnexpectedEnd));

  EXPECT_EQ(read_file_at_offset(root_.string() + "/absent", 0, 1).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(open_file_with_size(root_.string() + "/absent").error(), std::errc::no_such_file_or_directory);
}

TEST_F(FileioTest, OnlyTheExactTemporaryNamesOfBlockWritesMatch) {
  for (const char* name : {".5.1234.0.tmp", ".0.1.0.tmp", ".4294967295.2147483647.18446744073709551615.tmp"}) {
    EXPECT_TRUE(is_block_write_temporary_name(name)) << name;
  }
  for (const char* name : {"5", "0", ".5.1234.0.tmp.x", "5.1234.0.tmp", "..5.1234.0.tmp", ".5.1234.0.TMP",
                           ".5.1234.tmp", ".5.1234.0.1.tmp", ".05.1234.0.tmp", ".5.01234.0.tmp", ".5.1234.00.tmp",
                           ".5.0.0.tmp", ".4294967296.1.0.tmp", ".5.2147483648.0.tmp",
                           ".5.1.18446744073709551616.tmp", ".-5.1.0.tmp", ".+5.1.0.tmp", ". 5.1.0.tmp", ".a.1.0.tmp",
                           ".5..0.tmp", ".tmp", ""}) {
    EXPECT_FALSE(is_block_write_temporary_name(name)) << name;
  }
}

// A data folder after kills: leftovers of block writes among things that
// only look like them.
class LeftoverTest : public FileioTest {
 protected:
  void SetUp() override {
    FileioTest::SetUp();
    ASSERT_TRUE(write_block_file(5, Bytes{5}));
    for (const char* name : {".5.1234.0.tmp", ".7.99.12.tmp"}) put(name);
    for (const char* name : {".5.1234.0.tmp.x", "5.1234.0.tmp", ".05.1234.0.tmp", "notes.txt", ".hidden"}) put(name);
    fs::create_directory(data_dir() + "/.6.1234.0.tmp");
    put("target");
    fs::create_symlink(data_dir() + "/target", data_dir() + "/.8.1234.0.tmp");
  }
  void put(const std::string& name) {
    std::ofstream(data_dir() + "/" + name) << "x";
  }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(data_dir())) found.insert(entry.path().filename().string());
    return found;
  }
  const std::set<std::string> kept_ = {"5",         "notes.txt",      ".hidden",        ".5.1234.0.tmp.x",
                                       "5.1234.0.tmp", ".05.1234.0.tmp", ".6.1234.0.tmp", "target",
                                       ".8.1234.0.tmp"};
};

TEST_F(LeftoverTest, RemovalTakesOurRegularTemporariesAndNothingElse) {
  EXPECT_EQ(remove_block_write_temporaries(data_dir()), 2u);
  EXPECT_EQ(names(), kept_);
  EXPECT_EQ(read_block_file(5).value(), Bytes{5});
  EXPECT_EQ(remove_block_write_temporaries(data_dir()), 0u);
  EXPECT_EQ(remove_block_write_temporaries(root_.string() + "/absent"), 0u);
}

TEST_F(LeftoverTest, TheFolderIsHeldByOneInstanceAlone) {
  {
    auto first = lock_data_folder();
    ASSERT_TRUE(first && first->held());
    EXPECT_EQ(names(), kept_);
    put(".9.1234.0.tmp");
    // A second instance is refused and touches nothing: the first one's
    // writes in flight keep their files.
    auto second = lock_data_folder();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().folder, data_dir());
    EXPECT_EQ(second.error().message(), "Another Quorvel process is using the data folder at: " + data_dir() +
                                            ". Stop it before starting another one.");
    EXPECT_TRUE(names().contains(".9.1234.0.tmp"));
  }
  // Released with the first one's lock: the next instance clears the leftover.
  auto alone = lock_data_folder();
  ASSERT_TRUE(alone && alone->held());
  EXPECT_EQ(names(), kept_);
}

// ---- block files written as one step ----------------------------------------

TEST_F(LeftoverTest, ABatchReplacesItsFilesTogetherAndLeavesNothingBehind) {
  BlockFileBatch batch;
  ASSERT_TRUE(batch.stage(5, Bytes{1, 2}));
  ASSERT_TRUE(batch.stage(0, Bytes{3}));
  ASSERT_TRUE(batch.write_new(40, Bytes{4}));
  // Staged files stay out of place until the commit; a new one is in place.
  EXPECT_EQ(read_block_file(5).value(), Bytes{5});
  EXPECT_FALSE(read_block_file(0));
  ASSERT_TRUE(batch.commit());
  EXPECT_EQ(read_block_file(5).value(), (Bytes{1, 2}));
  EXPECT_EQ(read_block_file(0).value(), Bytes{3});
  EXPECT_EQ(read_block_file(40).value(), Bytes{4});
  std::set<std::string> expected = kept_;
  expected.insert({"0", "40", ".5.1234.0.tmp", ".7.99.12.tmp"});
  EXPECT_EQ(names(), expected);
  {
    // A batch dropped before its commit takes its staged files with it.
    BlockFileBatch dropped;
    ASSERT_TRUE(dropped.stage(5, Bytes{6}));
  }
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(read_block_file(5).value(), (Bytes{1, 2}));
}

// A single replaced file goes in place by its rename, without a record; a
// rename that fails leaves the old state whole and nothing of the batch.
TEST_F(LeftoverTest, ASingleReplacedFileIsCommittedByItsRename) {
  fs::create_directories(data_dir() + "/6/inside");
  std::set<std::string> expected = names();
  {
    BlockFileBatch batch;
    ASSERT_TRUE(batch.stage(6, Bytes{1}));
    auto committed = batch.commit();
    ASSERT_FALSE(committed);
    EXPECT_TRUE(committed.error() == std::errc::is_a_directory || committed.error() == std::errc::directory_not_empty)
        << committed.error().message();
  }
  EXPECT_EQ(names(), expected);
  EXPECT_TRUE(fs::is_directory(data_dir() + "/6/inside"));

  BlockFileBatch batch;
  ASSERT_TRUE(batch.stage(5, Bytes{7}));
  ASSERT_TRUE(batch.write_new(41, Bytes{8}));
  ASSERT_TRUE(batch.commit());
  expected.insert("41");
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(read_block_file(5).value(), Bytes{7});
  EXPECT_EQ(read_block_file(41).value(), Bytes{8});
}

// A failure of the sync pass on any file is the commit's, and nothing
// staged goes in place: for a few files synced one by one, for enough to
// share them among threads, and for the many that one pass over the whole
// file system writes out; the same when the pass was started before the
// commit.
TEST_F(LeftoverTest, ABatchOfManyFilesCommitsAllOrFailsWithTheCause) {
  constexpr std::uint32_t kFiles = 300;
  const std::set<std::string> before = names();
  for (std::uint32_t files : {6u, 20u, kFiles}) {
    SCOPED_TRACE(files);
    {
      BlockFileBatch batch;
      ASSERT_TRUE(batch.stage(5, Bytes{9}));
      for (std::uint32_t id = 100; id < 100 + files; ++id) ASSERT_TRUE(batch.write_new(id, Bytes{1}));
      fs::remove(data_dir() + "/" + std::to_string(100 + files / 2));
      auto committed = batch.commit();
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error(), std::errc::no_such_file_or_directory);
    }
    EXPECT_EQ(read_block_file(5).value(), Bytes{5});
    EXPECT_FALSE(fs::exists(data_dir() + "/.commit"));
    for (std::uint32_t id = 100; id < 100 + files; ++id) (void)remove_block_file(id);
    EXPECT_EQ(names(), before);
  }

  // Syncs started early for the files written so far: a failure among them
  // is still the commit's.
  {
    BlockFileBatch batch;
    for (std::uint32_t id = 100; id < 100 + kFiles; ++id) ASSERT_TRUE(batch.write_new(id, Bytes{1}));
    fs::remove(data_dir() + "/250");
    batch.start_syncs();
    ASSERT_TRUE(batch.stage(5, Bytes{9}));
    auto committed = batch.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), std::errc::no_such_file_or_directory);
  }
  EXPECT_EQ(read_block_file(5).value(), Bytes{5});
  for (std::uint32_t id = 100; id < 100 + kFiles; ++id) (void)remove_block_file(id);

  BlockFileBatch batch;
  for (std::uint32_t id = 100; id < 100 + kFiles; ++id) ASSERT_TRUE(batch.write_new(id, Bytes{2}));
  batch.start_syncs();
  ASSERT_TRUE(batch.stage(5, Bytes{9}));
  ASSERT_TRUE(batch.write_new(1000, Bytes{3}));
  ASSERT_TRUE(batch.commit());
  EXPECT_EQ(read_block_file(5).value(), Bytes{9});
  for (std::uint32_t id = 100; id < 100 + kFiles; ++id) EXPECT_EQ(read_block_file(id).value(), Bytes{2});
  EXPECT_EQ(read_block_file(1000).value(), Bytes{3});
}

// On a file system whose `syncfs` is not trusted to make files durable
// (tmpfs stands in for a stacked or network one), many files are synced one
// by one: a missing one still fails the commit, and the rest commit whole.
TEST_F(FileioTest, ManyFilesOnAnotherFileSystemAreSyncedOneByOne) {
  char templ[] = "/dev/shm/quorvel-fileio-XXXXXX";
  if (!fs::is_directory("/dev/shm") || !::mkdtemp(templ)) GTEST_SKIP() << "no /dev/shm";
  const fs::path shm = templ;
  ::setenv("XDG_DATA_HOME", templ, 1);
  fs::create_directories(shm / "com.quorvel.Quorvel");
  {
    BlockFileBatch batch;
    for (std::uint32_t id = 100; id < 400; ++id) ASSERT_TRUE(batch.write_new(id, Bytes{1}));
    fs::remove(shm / "com.quorvel.Quorvel" / "250");
    auto committed = batch.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), std::errc::no_such_file_or_directory);
  }
  BlockFileBatch batch;
  for (std::uint32_t id = 500; id < 800; ++id) ASSERT_TRUE(batch.write_new(id, Bytes{2}));
  batch.start_syncs();
  ASSERT_TRUE(batch.stage(5, Bytes{3}));
  ASSERT_TRUE(batch.commit());
  EXPECT_EQ(read_block_file(5).value(), Bytes{3});
  EXPECT_EQ(read_block_file(799).value(), Bytes{2});
  fs::remove_all(shm);
}

// What a kill leaves after a commit record went in: the start puts in place
// what the record names, and only that; a record that does not read as one
// moves nothing.
TEST_F(LeftoverTest, AStartPutsInPlaceWhatACommitRecordNames) {
  auto record = [&](const std::string& text) { std::ofstream(data_dir() + "/.commit") << text; };
  put(".9.1234.3.tmp");
  std::ofstream(data_dir() + "/.5.1234.0.tmp") << "new five";
  // The entry of block 9 was put in place before the kill: its temporary is gone.
  record("quorvel block commit 1\n5 .5.1234.0.tmp\n9 .9.1234.2.tmp\nend 2\n");
  EXPECT_EQ(settle_commit_record(data_dir()), 1u);
  EXPECT_EQ(read_block_file(5).value(), testing::bytes_of("new five"));
  EXPECT_FALSE(fs::exists(data_dir() + "/.commit"));
  EXPECT_FALSE(read_block_file(9));

  for (const std::string& damaged :
       {std::string("quorvel block commit 1\n9 .9.1234.3.tmp\n"),          // cut short
        std::string("quorvel block commit 1\n9 .9.1234.3.tmp\nend 2\n"),  // a count that does not match
        std::string("quorvel block commit 1\n8 .9.1234.3.tmp\nend 1\n"),  // another block's temporary
        std::string("quorvel block commit 1\n9 notes.txt\nend 1\n"), std::string("quorvel block commit 1\n9 ../x\nend 1\n")}) {
    SCOPED_TRACE(damaged);
    record(damaged);
    EXPECT_EQ(settle_commit_record(data_dir()), 0u);
    EXPECT_FALSE(fs::exists(data_dir() + "/.commit"));
  }
  EXPECT_TRUE(fs::exists(data_dir() + "/.9.1234.3.tmp"));
  EXPECT_FALSE(read_block_file(8));
  EXPECT_EQ(settle_commit_record(data_dir()), 0u);
  // The lock's clean-up settles a record first, then clears the temporaries.
  std::ofstream(data_dir() + "/.7.99.12.tmp") << "new seven";
  record("quorvel block commit 1\n7 .7.99.12.tmp\nend 1\n");
  auto lock = lock_data_folder();
  ASSERT_TRUE(lock);
  EXPECT_EQ(read_block_file(7).value(), testing::bytes_of("new seven"));
  std::set<std::string> expected = kept_;
  expected.insert("7");
  EXPECT_EQ(names(), expected);
}

using FileioDeathTest = FileioTest;

TEST_F(FileioDeathTest, MissingBaseFolderEndsWithTheCreateLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("XDG_DATA_HOME", (root_.string() + "/does/not/exist").c_str(), 1);
  // The threadsafe style re-runs the fixture in the child, under another
  // temporary folder, so only the tail of the path is fixed.
  std::string expected =
      "^\\[error\\] Failed to create the data directory at: /tmp/quorvel-fileio-[A-Za-z0-9]+"
      "/does/not/exist/com\\.quorvel\\.Quorvel\\. Contact support@quorvel\\.org for help\\.\n$";
  EXPECT_EXIT(block_file_path(1), ::testing::ExitedWithCode(1), expected);
  EXPECT_FALSE(fs::exists(root_ / "does"));
}

}  // namespace
}  // namespace quorvel
