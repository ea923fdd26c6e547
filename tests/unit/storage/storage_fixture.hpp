#pragma once
// A fresh data folder, a fresh catalogue and an unset type registry for each
// test, all put back afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>

#include "db/pdb.hpp"
#include "db/sql.hpp"
#include "storage/block.hpp"
#include "unit/support/bytes.hpp"

namespace quorvel {

inline void PrintTo(const Block& block, std::ostream* out) { *out << debug_value(block); }
inline void PrintTo(const StorageError& error, std::ostream* out) { *out << debug_string(error); }

}  // namespace quorvel

namespace quorvel::testing {

// Parses a date-time text that the test knows to be valid.
inline DateTime at(std::string_view text) { return parse_rfc3339(text).value(); }

// The registry that a first start sets: record type id to the block of its
// list, blocks 1 to 12 in the fixed order of the type ids.
inline const TypeIdMap kFirstStartRegistry = {{1, 1},   {5, 2},   {2, 3},   {4, 4},   {203, 5}, {202, 6},
                                              {200, 7}, {100, 8}, {101, 9}, {300, 10}, {3, 11},  {6, 12}};

class StorageTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved_xdg_ = v;
    char templ[] = "/tmp/quorvel-storage-XXXXXX";
    root_ = ::mkdtemp(templ);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    reset_type_id_registry_for_testing();
    open_fresh();
  }

  void TearDown() override {
    close();
    reset_type_id_registry_for_testing();
    if (saved_xdg_) {
      ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    std::filesystem::remove_all(root_);
  }

  // A new empty catalogue, as a new process would open; the data folder and
  // the registry stay as they are.
  void open_fresh() {
    static std::atomic<int> counter{0};
    opened_ = open_private_catalogue("storage_test_" + std::to_string(counter++));
    db = opened_.catalogue.connection;
  }

  void close() {
    if (db) sqlite3_close_v2(db);
    db = nullptr;
  }

  // The registry of a first start, with the block ids counting from 301.
  void set_first_start_registry() {
    ASSERT_TRUE(set_type_id_registry(kFirstStartRegistry));
    id_allocator().set_next_id(kTypeIdBlocks, 301);
  }

  std::string data_dir() const { return root_.string() + "/com.quorvel.Quorvel"; }
  std::string file_path(std::uint32_t id) const { return data_dir() + "/" + std::to_string(id); }
  bool file_exists(std::uint32_t id) const { return std::filesystem::exists(file_path(id)); }

  // A block file's bytes as they lie on disk; none when there is no file.
  std::optional<Bytes> file_bytes(std::uint32_t id) const {
    std::ifstream in(file_path(id), std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void write_file(std::uint32_t id, const Bytes& bytes) const {
    std::filesystem::create_directories(data_dir());
    std::ofstream out(file_path(id), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path root_;
  std::optional<std::string> saved_xdg_;
  OpenedCatalogue opened_;
  sqlite3* db = nullptr;
};

}  // namespace quorvel::testing
