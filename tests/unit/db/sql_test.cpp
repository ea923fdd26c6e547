#include "db/sql.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <thread>

#include "unit/db/catalogue_fixture.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {
namespace {

using testing::CatalogueTest;
using ::testing::ElementsAre;

using SqlCatalogueTest = CatalogueTest;

// The tests of a shard share one process, and the server's tests open their
// databases with SQLite directly: configured here, before any test runs, as
// the program configures it before its first open, whichever test comes first.
[[maybe_unused]] const bool sqlite_configured = (configure_sqlite_once(), true);

std::vector<std::string> column_names(CatalogueTest& test, const std::string& table) {
  std::vector<std::string> names;
  for (const SqlRow& row : test.run("SELECT name FROM pragma_table_info(?1);", {SqlValue::text(table)})) {
    names.push_back(*row.at(0).as_text());
  }
  return names;
}

TEST_F(SqlCatalogueTest, OpeningReportsTypeIdsInCreationOrder) {
  EXPECT_THAT(opened_.type_ids, ElementsAre(1, 5, 2, 4, 203, 202, 200, 100, 101, 300));
  EXPECT_FALSE(opened_.catalogue.initialised);
}

TEST_F(SqlCatalogueTest, CreatesTwelveEmptyTablesWithTheirColumns) {
  struct Table {
    std::string name;
    std::vector<std::string> columns;
  };
  const std::vector<Table> tables = {
      {"blocks", {"id", "reserved_bits", "last_modified_date", "stored_byte_length", "inline_content"}},
      {"keys", {"id", "created_at", "display_name", "cipher_test_data", "in_memory_password"}},
      {"images", {"id", "block_id", "mime_type", "orientation", "cached_img_src_js"}},
      {"videos", {"id", "block_id", "mime_type", "resolution", "cached_video_src_js"}},
      {"music_artists", {"id", "name"}},
      {"music_albums", {"id", "title", "artist_id", "art_image_id", "release_year"}},
      {"music_albums_discs", {"album_id", "disc_number", "tracks_in_disc"}},
      {"music_tracks",
       {"id", "album_id", "artist_id", "name", "duration_ms", "audio_id", "track_number", "disc_number"}},
      {"photos",
       {"id", "encryption_key_id", "image_id", "image_web_compat_id", "image_resized_512_id", "user_md_name",
        "user_md_added_at", "photo_md_created_at", "photo_md_camera_make", "photo_md_gps_lat", "photo_md_gps_lon"}},
      {"photo_albums", {"id"}},
      {"photo_album_entry", {"id", "photo_id"}},
      {"shows", {"id", "show_title", "video_id", "metadata", "poster_img_id"}},
  };
  auto listed = run("SELECT name FROM sqlite_master WHERE type = 'table';");
  EXPECT_EQ(listed.size(), tables.size());
  for (const Table& table : tables) {
    SCOPED_TRACE(table.name);
    EXPECT_EQ(column_names(*this, table.name), table.columns);
    auto count = run("SELECT count(*) FROM " + table.name + ";");
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(count[0].at(0), SqlValue::integer(0));
  }
}

TEST_F(SqlCatalogueTest, ForeignKeysAreEnforcedAsFailuresNotCrashes) {
  auto orphan = execute_statement(
      db, "INSERT INTO images(id, block_id, mime_type, orientation) VALUES (1, 99, 0, 0);");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_TRUE(orphan.error().is_constraint());
  EXPECT_THAT(orphan.error().message, ::testing::HasSubstr("FOREIGN KEY"));

  add_block(99);
  run("INSERT INTO images(id, block_id, mime_type, orientation) VALUES (1, 99, 0, 0);");
  auto removal = execute_statement(db, "DELETE FROM blocks WHERE id = 99;");
  ASSERT_FALSE(removal.has_value());
  EXPECT_TRUE(removal.error().is_constraint());
  EXPECT_EQ(run("SELECT id FROM blocks;").size(), 1u);
}

TEST_F(SqlCatalogueTest, DuplicateIdIsAFailureAndKeepsTheFirstRow) {
  run("INSERT INTO music_artists(id, name) VALUES (1, 'A');");
  auto again = execute_statement(db, "INSERT INTO music_artists(id, name) VALUES (?1, ?2);",
                                 {SqlValue::id(1), SqlValue::text("B")});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is_constraint());
  EXPECT_THAT(run("SELECT name FROM music_artists;"), ElementsAre(SqlRow{{SqlValue::text("A")}}));
}

TEST_F(SqlCatalogueTest, EveryValueKindBindsAndReadsBack) {
  const std::string with_nul("a\0b", 3);
  const std::vector<SqlValue> cases = {
      SqlValue::text(""),
      SqlValue::text("Motörhead"),
      SqlValue::text(with_nul),
      SqlValue::integer(0),
      SqlValue::integer(-2147483647 - 1),
      SqlValue::integer(2147483647),
      SqlValue::real(0.5),
      SqlValue::real(-1e300),
      SqlValue::bytes({}),
      SqlValue::bytes({0}),
      SqlValue::bytes({0, 1, 0, 255}),
      SqlValue::null(),
  };
  for (const SqlValue& value : cases) {
    SCOPED_TRACE(debug_string(value));
    auto rows = run("SELECT ?1;", {value});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at(0), value);
  }
}

TEST_F(SqlCatalogueTest, TextWithNulSurvivesATableRoundTrip) {
  const std::string name("AC\0DC", 5);
  run("INSERT INTO music_artists(id, name) VALUES (?1, ?2);", {SqlValue::id(7), SqlValue::text(name)});
  auto rows = run("SELECT name FROM music_artists WHERE name = ?1;", {SqlValue::text(name)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0].at(0).as_text(), name);
}

TEST_F(SqlCatalogueTest, UnsignedIdsKeepTheirBits) {
  for (std::uint32_t id : {2147483648u, 4294967295u}) {
    SCOPED_TRACE(id);
    run("INSERT INTO music_artists(id, name) VALUES (?1, 'x');", {SqlValue::id(id)});
    auto rows = run("SELECT id FROM music_artists WHERE id = ?1;", {SqlValue::id(id)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at(0).as_id(), id);
  }
  // Stored as the signed number with the same bits.
  auto stored = run("SELECT id FROM music_artists WHERE id = -1;");
  EXPECT_EQ(stored.size(), 1u);
}

TEST_F(SqlCatalogueTest, WideIntegerColumnsKeepTheirLow32Bits) {
  auto rows = run("SELECT 4294967296, 4294967301, -4294967297;");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0].values, ElementsAre(SqlValue::integer(0), SqlValue::integer(5), SqlValue::integer(-1)));
}

TEST_F(SqlCatalogueTest, DateTimesBindAsWholeUnixSeconds) {
  struct Case {
    DateTime instant;
    std::int64_t seconds;
  };
  const std::vector<Case> cases = {
      {DateTime{0, 999'000'000}, 0},
      {DateTime{-1, 0}, -1},
      {DateTime{-1, 500'000'000}, -1},
      {DateTime{1'700'000'000, 1}, 1'700'000'000},
      // A leap second at the end of 2016-12-31 counts as the next day's midnight.
      {DateTime{1'483'228'799, 1'000'000'000}, 1'483'228'800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_rfc3339(c.instant));
    // Read as text, so that the whole 64-bit value is checked.
    auto rows = run("SELECT typeof(?1), CAST(?1 AS TEXT);", {SqlValue::date_time(c.instant)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_THAT(rows[0].values, ElementsAre(SqlValue::text("integer"), SqlValue::text(std::to_string(c.seconds))));
  }
  // Beyond the 32 bits of an Integer.
  auto far = run("SELECT CAST(?1 AS TEXT);", {SqlValue::date_time(DateTime{253'402'300'799, 0})});
  EXPECT_EQ(far[0].at(0), SqlValue::text("253402300799"));
}

TEST_F(SqlCatalogueTest, UnboundPlaceholdersAreNullAndEmptyResultsAreEmpty) {
  auto rows = run("SELECT ?1, ?2 IS NULL, ?3;", {SqlValue::integer(4)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0].values, ElementsAre(SqlValue::integer(4), SqlValue::integer(1), SqlValue::null()));

  EXPECT_TRUE(run("SELECT id FROM blocks;").empty());
  EXPECT_TRUE(run("INSERT INTO photo_albums(id) VALUES (1);").empty());
  EXPECT_TRUE(run("  -- nothing to run\n").empty());
}

TEST_F(SqlCatalogueTest, RefusedStatementsReturnTheirError) {
  auto syntax = execute_statement(db, "SELEC 1;");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_THAT(syntax.error().message, ::testing::HasSubstr("syntax error"));
  EXPECT_FALSE(syntax.error().is_constraint());

  auto extra = execute_statement(db, "SELECT ?1;", {SqlValue::integer(1), SqlValue::integer(2)});
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().code, SQLITE_RANGE);

  auto not_null = execute_statement(db, "INSERT INTO music_artists(id, name) VALUES (1, NULL);");
  ASSERT_FALSE(not_null.has_value());
  EXPECT_TRUE(not_null.error().is_constraint());

  // The connection stays usable.
  EXPECT_EQ(run("SELECT 1;").size(), 1u);
}

TEST_F(SqlCatalogueTest, FixedStatementsTreatRefusalAsFatal) {
  EXPECT_EQ(execute_fixed_statement(db, "SELECT 1;").size(), 1u);
  try {
    execute_fixed_statement(db, "SELECT * FROM nowhere;");
    FAIL() << "no fatal error";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message(), "assertion failed: false");
  }
}

TEST_F(SqlCatalogueTest, RowSequenceRunsStatementsInTurn) {
  StatementRows rows(db, {
                             {"SELECT 1 UNION ALL SELECT 2;", std::nullopt},
                             {"SELECT 3 WHERE 0;", std::nullopt},
                             {"SELECT ?1;", std::vector<SqlValue>{SqlValue::text("x")}},
                         });
  std::vector<SqlValue> seen;
  for (;;) {
    auto next = rows.statement_rows_next();
    ASSERT_TRUE(next.has_value());
    if (!*next) break;
    seen.push_back((*next)->at(0));
  }
  EXPECT_THAT(seen, ElementsAre(SqlValue::integer(1), SqlValue::integer(2), SqlValue::text("x")));
  auto after = rows.statement_rows_next();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST_F(SqlCatalogueTest, RowSequenceStopsAtARefusedStatement) {
  StatementRows rows(db, {{"SELECT * FROM nowhere;", std::nullopt}, {"SELECT 1;", std::nullopt}});
  auto first = rows.statement_rows_next();
  ASSERT_FALSE(first.has_value());
  EXPECT_THAT(first.error().message, ::testing::HasSubstr("nowhere"));
  auto after = rows.statement_rows_next();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST_F(SqlCatalogueTest, ShortRowsReportMissingColumnsAsFatal) {
  auto rows = run("SELECT 1;");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THROW(rows[0].at(1), FatalError);
}

TEST(SqlProcessCatalogue, OpensTheSharedDatabaseOnce) {
  auto opened = open_catalogue();
  ASSERT_NE(opened.catalogue.connection, nullptr);
  EXPECT_THAT(opened.type_ids, ElementsAre(1, 5, 2, 4, 203, 202, 200, 100, 101, 300));
  // The shared cache makes a second opening see the tables already there.
  EXPECT_THROW(open_catalogue(), FatalError);
  // Closing the last connection drops the database, for any later test.
  sqlite3_close_v2(opened.catalogue.connection);
}

TEST(SqlPrivateCatalogue, NamesThatAreNotPlainWordsAreRefused) {
  EXPECT_THROW(open_private_catalogue("../x"), FatalError);
  EXPECT_THROW(open_private_catalogue("x?mode=rwc"), FatalError);
  EXPECT_THROW(open_private_catalogue(""), FatalError);
}

TEST(SqlPrivateCatalogue, EachNameIsADatabaseOfItsOwn) {
  auto first = open_private_catalogue("sql_test_separate_a");
  auto second = open_private_catalogue("sql_test_separate_b");
  ASSERT_TRUE(execute_statement(first.catalogue.connection, "INSERT INTO photo_albums(id) VALUES (1);"));
  auto rows = execute_statement(second.catalogue.connection, "SELECT id FROM photo_albums;");
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
  sqlite3_close_v2(first.catalogue.connection);
  sqlite3_close_v2(second.catalogue.connection);
}

TEST(IdAllocator, CountsFromZeroPerTypeAndTakesSetValues) {
  IdAllocator allocator;
  EXPECT_EQ(allocator.next_id(200), 0u);
  EXPECT_EQ(allocator.next_id(200), 1u);
  EXPECT_EQ(allocator.next_id(200), 2u);
  EXPECT_EQ(allocator.next_id(2), 0u);
  allocator.set_next_id(2, 10);
  EXPECT_EQ(allocator.next_id(2), 10u);
  EXPECT_EQ(allocator.next_id(2), 11u);
  allocator.set_next_id(1, 13);
  EXPECT_EQ(allocator.allocate_block_id(), 13u);
  EXPECT_EQ(allocator.next_id(1), 14u);
}

TEST(IdAllocator, BlockIdsRunOutBelowTheTopInsteadOfWrapping) {
  IdAllocator allocator;
  // Never seeded: 0 is the head file, not a block.
  EXPECT_EQ(allocator.allocate_block_id(), std::nullopt);
  allocator.set_next_id(1, kTopBlockId - 2);
  EXPECT_EQ(allocator.allocate_block_id(), kTopBlockId - 2);
  EXPECT_EQ(allocator.allocate_block_id(), kTopBlockId - 1);
  EXPECT_EQ(allocator.allocate_block_id(), std::nullopt);
  EXPECT_EQ(allocator.allocate_block_id(), std::nullopt);
  allocator.set_next_id(1, kTopBlockId);
  EXPECT_EQ(allocator.allocate_block_id(), std::nullopt);
}

TEST(IdAllocator, RowIdsRunOutBelowTheTopInsteadOfWrapping) {
  IdAllocator allocator;
  // Row ids, unlike block ids, start at 0.
  EXPECT_EQ(allocator.allocate_row_id(200), 0u);
  EXPECT_EQ(allocator.allocate_row_id(200), 1u);
  allocator.set_next_id(200, kTopRowId - 1);
  EXPECT_EQ(allocator.allocate_row_id(200), kTopRowId - 1);
  EXPECT_EQ(allocator.allocate_row_id(200), std::nullopt);
  EXPECT_EQ(allocator.allocate_row_id(200), std::nullopt);
  // Each type runs out on its own.
  EXPECT_EQ(allocator.allocate_row_id(300), 0u);
}

TEST(IdAllocator, ConcurrentCallersNeverShareAnId) {
  IdAllocator allocator;
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::uint32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(allocator.next_id(300));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint32_t> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(allocator.next_id(300), static_cast<std::uint32_t>(kThreads * kEach));
}

TEST_F(SqlCatalogueTest, CachedStatementsRunLikeFreshOnes) {
  run("CREATE TABLE t(a UNIQUE, b);");
  const std::string insert = "INSERT INTO t(a, b) VALUES (?1, ?2);";
  {
    StatementCache cache(db);
    run(insert, {SqlValue::integer(1), SqlValue::text("x")});
    // A placeholder given no parameter this time is NULL, not the last value.
    run(insert, {SqlValue::integer(2)});
    // A refusal leaves the statement usable for the next call.
    auto refused = execute_statement(db, insert, {SqlValue::integer(1)});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_constraint());
    run(insert, {SqlValue::integer(3), SqlValue::text("z")});
    // Another thread compiles its own statements meanwhile.
    std::thread other([&] { EXPECT_TRUE(execute_statement(db, insert, {SqlValue::integer(4)})); });
    other.join();
  }
  auto rows = run("SELECT a, b FROM t ORDER BY a;");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(*rows[0].at(1).as_text(), "x");
  EXPECT_TRUE(rows[1].at(1).is_null());
  EXPECT_EQ(*rows[2].at(1).as_text(), "z");
  // Once the cache is gone, nothing holds the table open.
  run("DROP TABLE t;");
}

TEST_F(SqlCatalogueTest, VisitedRowsComeInOrderWhileTheVisitorRunsStatements) {
  run("CREATE TABLE t(a);");
  for (int a : {1, 2, 3}) run("INSERT INTO t(a) VALUES (?1);", {SqlValue::integer(a)});
  const std::string select = "SELECT a FROM t ORDER BY a;";
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "fresh");
    std::optional<StatementCache> cache;
    if (cached) cache.emplace(db);
    std::vector<std::int32_t> outer;
    std::vector<std::size_t> inner;
    auto ran = for_each_statement_row(db, select, {}, [&](SqlRow&& row) {
      outer.push_back(*row.at(0).as_integer());
      // The very statement being stepped, run again from inside: it must not
      // reset the outer run (which would then start over).
      if (outer.size() == 1) inner.push_back(run(select).size());
    });
    ASSERT_TRUE(ran);
    EXPECT_THAT(outer, ElementsAre(1, 2, 3));
    EXPECT_THAT(inner, ElementsAre(3u));
    EXPECT_EQ(run(select).size(), 3u);
  }
  auto refused = for_each_statement_row(db, "SELECT * FROM nowhere;", {}, [](SqlRow&&) { ADD_FAILURE(); });
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, ::testing::HasSubstr("nowhere"));
  // Nothing is left holding the table open.
  run("DROP TABLE t;");
}

// ---- transactions ------------------------------------------------------------

// Rows of `t` that another thread inserts while this thread's transaction is
// open: they wait for it, get in when it lets them, and stay whatever
// becomes of the transaction afterwards.
TEST_F(SqlCatalogueTest, OtherThreadsStatementsWaitForATransactionAndStayOutOfIt) {
  run("CREATE TABLE t(a);");
  const std::string insert = "INSERT INTO t(a) VALUES (?1);";
  std::atomic<bool> pushed{false};
  std::thread other;
  {
    CatalogueTransaction transaction(db);
    ASSERT_TRUE(transaction.open());
    run(insert, {SqlValue::integer(1)});
    other = std::thread([&] {
      EXPECT_TRUE(execute_statement(db, insert, {SqlValue::integer(2)}));
      pushed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(pushed) << "ran inside the transaction of another thread";
    // This thread's own statements go on meanwhile, and a nested transaction
    // on it joins the open one.
    {
      CatalogueTransaction nested(db);
      run(insert, {SqlValue::integer(3)});
      EXPECT_TRUE(nested.commit());
    }
    while (!pushed) {
      ASSERT_TRUE(transaction.let_waiting_statements_in());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(transaction.open());
    run(insert, {SqlValue::integer(4)});
    // Ended without a commit: what came after the other thread's row goes.
  }
  other.join();
  auto rows = run("SELECT a FROM t ORDER BY a;");
  std::vector<std::int32_t> kept;
  for (const SqlRow& row : rows) kept.push_back(*row.at(0).as_integer());
  EXPECT_THAT(kept, ElementsAre(1, 2, 3));
  run("DROP TABLE t;");
}

TEST_F(SqlCatalogueTest, ARefusedCommitIsReportedAndLeavesNoTransactionOpen) {
  // A deferred reference is checked only at COMMIT.
  run("CREATE TABLE target(id INTEGER PRIMARY KEY);");
  run("CREATE TABLE t(a REFERENCES target(id) DEFERRABLE INITIALLY DEFERRED);");
  CatalogueTransaction transaction(db);
  run("INSERT INTO t(a) VALUES (7);");
  auto committed = transaction.commit();
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().is_constraint());
  EXPECT_FALSE(transaction.open());
  EXPECT_NE(sqlite3_get_autocommit(db), 0);
  EXPECT_TRUE(run("SELECT a FROM t;").empty());
  // Nothing waits for the transaction that went.
  std::thread other([&] { EXPECT_TRUE(execute_statement(db, "INSERT INTO target(id) VALUES (7);")); });
  other.join();
  run("DROP TABLE t;");
  run("DROP TABLE target;");
}

TEST(IdAllocator, ProcessWideAllocatorKeepsOneCountForEveryThread) {
  // A type id that no record uses, so that no other test's ids are moved.
  constexpr std::uint16_t kType = 65'000;
  id_allocator().set_next_id(kType, 40);
  std::uint32_t taken_elsewhere = 0;
  std::thread([&] { taken_elsewhere = id_allocator().next_id(kType); }).join();
  EXPECT_EQ(taken_elsewhere, 40u);
  EXPECT_EQ(id_allocator().next_id(kType), 41u);
}

}  // namespace
}  // namespace quorvel
