#include "platform/shared/fingerprint.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A folder with three identity files (absent unless written) and a bin folder
// that stands in for the search path.
class FingerprintSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fs::path("quorvel-fingerprint-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    sources_.identity_files = {(root_ / "machine-id").string(), (root_ / "dbus-machine-id").string(),
                               (root_ / "product_uuid").string()};
    sources_.search_path = (root_ / "bin").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  void write_identity(std::size_t index, std::string_view content) {
    std::ofstream(sources_.identity_files.at(index), std::ios::binary) << content;
  }
  void write_lsblk(std::string_view script_body) {
    fs::path path = root_ / "bin" / "lsblk";
    std::ofstream(path) << "#!/bin/sh\n" << script_body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  fs::path root_;
  FingerprintSources sources_;
};

TEST_F(FingerprintSourcesTest, FilesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> files[3];
    std::string expected;
  };
  const Case cases[] = {
      {"machine id with its newline", {"0123456789abcdef0123456789abcdef\n", "other\n", {}},
       "0123456789abcdef0123456789abcdef"},
      {"a present but blank first file is final", {" \n\t", "other\n", "third"}, ""},
      {"missing first file", {{}, "from-dbus\n", "third"}, "from-dbus"},
      {"first file not UTF-8", {"\xff\xfe id", "from-dbus\n", {}}, "from-dbus"},
      {"only the product uuid", {{}, {}, "  4C4C4544-0042\n"}, "4C4C4544-0042"},
      {"Unicode white space trimmed", {"\u00a0\u3000id\u2028 x\u2003\n", {}, {}}, "id\u2028 x"},
  };
  write_lsblk("echo never-used");
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < 3; ++i) {
      fs::remove(sources_.identity_files[i]);
      if (c.files[i]) write_identity(i, *c.files[i]);
    }
    EXPECT_EQ(read_system_identity(sources_), c.expected) << c.name;
  }
}

TEST_F(FingerprintSourcesTest, UnreadableFileIsSkipped) {
  fs::create_directory(sources_.identity_files[0]);  // exists, but cannot be read as a file
  write_identity(1, "second\n");
  EXPECT_EQ(read_system_identity(sources_), "second");
}

TEST_F(FingerprintSourcesTest, LsblkWhenNoFileIsReadable) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"serial with spaces and newline", "printf '  S3Z9NB0K123\\n'", "S3Z9NB0K123"},
      {"arguments and empty standard input",
       "read line && echo has-input; echo \"$1|$2|$3|$#\"", "-dno|SERIAL|/dev/sda|3"},
      {"invalid UTF-8 replaced", "printf 'AB\\377C\\n'", "AB\uFFFDC"},
      {"truncated sequence replaced once", "printf 'X\\342\\202Y'", "X\uFFFDY"},
      {"much on standard error does not stall it",
       "head -c 200000 /dev/zero >&2; echo SERIAL9", "SERIAL9"},
      {"failing exit status", "echo SERIAL; exit 32", std::nullopt},
      {"only white space", "printf ' \\n\\t\\n'", std::nullopt},
      {"killed by a signal", "echo SERIAL; kill -9 $$", std::nullopt},
  };
  for (const Case& c : cases) {
    write_lsblk(c.script);
    EXPECT_EQ(read_system_identity(sources_), c.expected) << c.name;
  }
}

TEST_F(FingerprintSourcesTest, NoLsblkOnThePath) {
  EXPECT_EQ(read_system_identity(sources_), std::nullopt);
  fs::path not_executable = root_ / "bin" / "lsblk";
  std::ofstream(not_executable) << "#!/bin/sh\necho SERIAL\n";
  EXPECT_EQ(read_system_identity(sources_), std::nullopt);
}

TEST_F(FingerprintSourcesTest, FingerprintIsTheDigestOfTheIdentity) {
  write_identity(0, "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(find_device_fingerprint(sources_), sha256_hex("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(compute_device_fingerprint(sources_), sha256_hex("0123456789abcdef0123456789abcdef"));
}

TEST_F(FingerprintSourcesTest, NoIdentityEndsTheProcessWithItsLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  write_lsblk("exit 32");
  EXPECT_EXIT(compute_device_fingerprint(sources_), ::testing::ExitedWithCode(1),
              "^Failed to initialize! Contact support@quorvel.org for assistance.\n$");
}

}  // namespace
}  // namespace quorvel
