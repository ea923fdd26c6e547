#pragma once
// The in-memory SQL catalogue: one shared SQLite connection, the tables it
// holds, the one statement runner through which every statement goes, and the
// process-wide allocator of block and row ids.
//
// Nothing here touches the disk: the catalogue is rebuilt from the blocks at
// every start and is only their mirror.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "encoding/compact.hpp"
#include "encoding/date_time.hpp"

namespace quorvel {

// The name every process opens; the shared cache makes it one database.
inline constexpr std::string_view kCatalogueDatabaseName = "file::memory:?cache=shared";

// ---- values and rows ----------------------------------------------------

enum class SqlKind : std::uint8_t {
  Text = 0,
  Integer = 1,
  Real = 2,
  Bytes = 3,
  DateTime = 4,
  Null = 5,
};

// A statement parameter or a result column value. Integers are 32-bit both
// ways: an unsigned id travels with its bits unchanged (`id`), so that SQL
// comparisons see the same representation on both sides.
class SqlValue {
 public:
  SqlValue() = default;

  static SqlValue text(std::string value) { return SqlValue(std::in_place_index<0>, std::move(value)); }
  static SqlValue integer(std::int32_t value) { return SqlValue(std::in_place_index<1>, value); }
  // An unsigned 32-bit id or code as an `Integer` with the same bits.
  static SqlValue id(std::uint32_t value) { return integer(static_cast<std::int32_t>(value)); }
  static SqlValue real(double value) { return SqlValue(std::in_place_index<2>, value); }
  static SqlValue bytes(Bytes value) { return SqlValue(std::in_place_index<3>, std::move(value)); }
  // Bound as whole unix seconds; a column is never read back as one.
  static SqlValue date_time(DateTime value) { return SqlValue(std::in_place_index<4>, value); }
  static SqlValue null() { return SqlValue(); }
  // A present value as `id`, an absent one as `Null`.
  template <class T>
  static SqlValue optional_id(const std::optional<T>& value) {
    return value ? id(static_cast<std::uint32_t>(*value)) : null();
  }

  SqlKind kind() const { return static_cast<SqlKind>(value_.index()); }
  bool is_null() const { return kind() == SqlKind::Null; }

  // Each accessor gives the value when it is of that kind, else nothing.
  const std::string* as_text() const { return std::get_if<0>(&value_); }
  std::optional<std::int32_t> as_integer() const;
  // An `Integer` reinterpreted as the unsigned id it carries.
  std::optional<std::uint32_t> as_id() const;
  std::optional<double> as_real() const;
  const Bytes* as_bytes() const { return std::get_if<3>(&value_); }
  const DateTime* as_date_time() const { return std::get_if<4>(&value_); }

  friend bool operator==(const SqlValue&, const SqlValue&) = default;

 private:
  using Storage = std::variant<std::string, std::int32_t, double, Bytes, DateTime, std::monostate>;
  template <std::size_t Index, class T>
  SqlValue(std::in_place_index_t<Index> kind, T&& value) : value_(kind, std::forward<T>(value)) {}

  Storage value_{std::in_place_index<5>};
};

std::string debug_string(const SqlValue& value);

// The values of one result row, by 0-based column index in the statement's
// result order. A NULL column holds `Null`.
struct SqlRow {
  std::vector<SqlValue> values;

  // A column that the statement does not have is a programming error.
  const SqlValue& at(std::size_t column) const;
  std::size_t size() const { return values.size(); }

  friend bool operator==(const SqlRow&, const SqlRow&) = default;
};

// A statement that SQLite refused: its (extended) result code and its text.
struct SqlError {
  int code = SQLITE_ERROR;
  std::string message;

  // A constraint failure (a duplicate id, a missing referenced row, ...):
  // the kind of failure that the data of a statement can cause.
  bool is_constraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }
};

std::string debug_string(const SqlError& error);

using SqlResult = std::expected<std::vector<SqlRow>, SqlError>;

// ---- the connection -----------------------------------------------------

struct SqlCatalogue {
  sqlite3* connection = nullptr;
  // Set by the one-time start-up initialisation once it has finished.
  bool initialised = false;
};

struct OpenedCatalogue {
  SqlCatalogue catalogue;
  // The type ids of the tables in creation order.
  std::vector<std::uint16_t> type_ids;
};

// SQLite's process-wide configuration (serialized threading, no memory
// statistics), once per process. It must run before anything in the process
// opens a database; `open_catalogue` calls it first.
void configure_sqlite_once();

// Sets serialized threading mode (once per process), opens the shared
// in-memory database, turns foreign keys on and creates the tables. Any
// failure here is fatal: nothing can run without the catalogue.
OpenedCatalogue open_catalogue();

// The same as `open_catalogue` on an in-memory database of its own, so that
// tests each get a fresh catalogue. `name` is letters, digits, '_' and '-'.
OpenedCatalogue open_private_catalogue(std::string_view name);

// Runs every creation script in order; returns the type ids of the tables,
// 1, 5, 2, 4, 203, 202, 200, 100, 101, 300.
std::vector<std::uint16_t> create_table_blocks(sqlite3* connection);

// ---- the statement runner -----------------------------------------------

// Runs one statement to its end and returns its rows (none for a statement
// that yields no rows). The parameters bind to ?1, ?2, ... in list order; a
// placeholder without a parameter stays NULL. A statement that SQLite
// refuses gives its error text; nothing of it is half applied.
SqlResult execute_statement(sqlite3* connection, std::string_view statement,
                            const std::vector<SqlValue>& parameters = {});

// For the system's own fixed statements with parameters it made itself: a
// refusal can only be a programming error and is fatal.
std::vector<SqlRow> execute_fixed_statement(sqlite3* connection, std::string_view statement,
                                            const std::vector<SqlValue>& parameters = {});

// Receives one result row; it may move the row's values out.
using SqlRowVisitor = std::function<void(SqlRow&&)>;

// The same as `execute_statement`, but each row goes to `visit` as soon as it
// is stepped instead of into one vector of the whole result, so that reading
// a large table costs one row at a time. The connection stays held for the
// whole run, so no other thread changes the rows meanwhile; `visit` may run
// statements of its own on the same connection. A refusal met half-way ends
// the run after the rows already visited.
std::expected<void, SqlError> for_each_statement_row(sqlite3* connection, std::string_view statement,
                                                     const std::vector<SqlValue>& parameters,
                                                     const SqlRowVisitor& visit);

// One result row read where the statement holds it, for a visitor that
// reads a few columns into a record of its own: nothing is copied out but
// what it asks for. Each accessor gives what the same column of an `SqlRow`
// would hold. Valid only while the visitor runs.
class SqlRowView {
 public:
  explicit SqlRowView(sqlite3_stmt* statement);

  std::size_t size() const { return columns_; }
  SqlKind kind(std::size_t column) const;
  // The value, copied out.
  SqlValue value(std::size_t column) const;
  std::optional<std::int32_t> as_integer(std::size_t column) const;
  std::optional<std::uint32_t> as_id(std::size_t column) const;
  std::optional<std::string_view> as_text(std::size_t column) const;
  std::optional<ByteView> as_bytes(std::size_t column) const;

 private:
  // The column's value; a column that the statement does not have is a
  // programming error.
  sqlite3_value* cell(std::size_t column) const;
  int type(std::size_t column) const;

  sqlite3_stmt* statement_;
  std::size_t columns_;
};

using SqlRowViewVisitor = std::function<void(const SqlRowView&)>;

// `for_each_statement_row` with each row handed as it stands in the
// statement.
std::expected<void, SqlError> for_each_statement_row_view(sqlite3* connection, std::string_view statement,
                                                          const std::vector<SqlValue>& parameters,
                                                          const SqlRowViewVisitor& visit);

// While one lives, `execute_statement` on this thread and connection keeps
// every statement it compiles and reuses it for the same text, instead of
// compiling it afresh on each call. A bulk load runs a handful of statements
// hundreds of thousands of times, and compiling is most of what each costs.
// Scoped to one thread: other threads keep compiling their own statements.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* connection);
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  sqlite3* connection() const { return connection_; }
  SqlResult execute(std::string_view text, const std::vector<SqlValue>& parameters);
  std::expected<void, SqlError> for_each_row(std::string_view text, const std::vector<SqlValue>& parameters,
                                             const SqlRowVisitor& visit);
  std::expected<void, SqlError> for_each_row_view(std::string_view text, const std::vector<SqlValue>& parameters,
                                                  const SqlRowViewVisitor& visit);

 private:
  template <class Visit>
  std::expected<void, SqlError> run(std::string_view text, const std::vector<SqlValue>& parameters, Visit&& visit);

  struct Compiled {
    sqlite3_stmt* statement = nullptr;
    // Set while its rows are being visited: a visitor running the same text
    // gets a statement of its own rather than resetting this one.
    bool running = false;
  };

  sqlite3* connection_;
  StatementCache* previous_;
  std::map<std::string, Compiled, std::less<>> statements_;
};

// ---- transactions ------------------------------------------------------

// A transaction on a shared connection belongs to the thread that began it.
// While it is open, the statements of every other thread on that connection
// wait until it has ended, so that none of them is taken into it (and taken
// back with it); a statement already running when it begins ends first.
class CatalogueTransaction {
 public:
  // Begins once no other thread holds a transaction on the connection. On a
  // thread that holds one already, it joins that one: no BEGIN here, and
  // `commit` leaves the ending to the outer one.
  explicit CatalogueTransaction(sqlite3* connection);
  // Takes back what is still uncommitted.
  ~CatalogueTransaction();
  CatalogueTransaction(const CatalogueTransaction&) = delete;
  CatalogueTransaction& operator=(const CatalogueTransaction&) = delete;

  // Whether BEGIN succeeded (or the transaction was joined) and no commit
  // has ended it since.
  bool open() const { return open_; }
  // Ends it with COMMIT. A refused COMMIT is returned, and what it held is
  // taken back.
  std::expected<void, SqlError> commit();
  // When statements of other threads wait for the connection, commits and
  // begins again, so that they run in between; otherwise nothing. A refused
  // COMMIT is returned and leaves no transaction open.
  std::expected<void, SqlError> let_waiting_statements_in();
  // Commits, runs `work` while the connection is free for every thread, and
  // begins again: for work that takes long but runs no statement.
  std::expected<void, SqlError> pause_for(const std::function<void()>& work);
  // How many times it has begun: once more after every pause for other
  // statements. While this stays the same and the transaction is open, no
  // statement of another thread has run on the connection, so what this
  // thread read from it still holds unless it changed it itself.
  std::uint64_t beginnings() const { return beginnings_; }

 private:
  void begin();

  sqlite3* connection_;
  bool joined_ = false;
  bool open_ = false;
  std::uint64_t beginnings_ = 0;
};

struct SqlStatement {
  std::string text;
  std::optional<std::vector<SqlValue>> parameters;
};

// The rows of several statements in turn: those of the first, then those of
// the second, and so on. Each statement runs, whole, when the sequence
// reaches it.
class StatementRows {
 public:
  StatementRows(sqlite3* connection, std::vector<SqlStatement> statements)
      : connection_(connection), statements_(std::move(statements)) {}

  // The next row; none once every statement has run. A refused statement
  // gives its error and ends the sequence.
  std::expected<std::optional<SqlRow>, SqlError> statement_rows_next();

 private:
  sqlite3* connection_;
  std::vector<SqlStatement> statements_;
  std::size_t next_statement_ = 0;
  std::vector<SqlRow> rows_;
  std::size_t next_row_ = 0;
  bool failed_ = false;
};

// ---- ids ----------------------------------------------------------------

// The largest block id. No new block of this device gets it, and none is
// taken from the server: a block stored under it would leave the counter no
// id to go on to, and counting on from 0 would reach the head file and the
// record lists' blocks.
inline constexpr std::uint32_t kTopBlockId = 0xFFFF'FFFF;

// The largest row id. No new row gets it: a counter that handed it out would
// go on from 0, onto the ids of stored rows, and the inserts would replace
// those rows. A stored record that has it keeps it, and is left out when the
// counter is set.
inline constexpr std::uint32_t kTopRowId = 0xFFFF'FFFF;

// Next free id per record type id: type id 1 gives block ids, the media type
// ids give row ids. A type without an entry gives 0.
class IdAllocator {
 public:
  // The counter's value; the stored value moves on by one (in 32 bits). New
  // blocks and rows take their ids through the allocating calls below, which
  // never wrap.
  std::uint32_t next_id(std::uint16_t type_id);
  // The next row id of a record type, or none when its row ids have run out:
  // the counter stops at `kTopRowId` instead of wrapping. Nothing is taken
  // when none is returned.
  std::optional<std::uint32_t> allocate_row_id(std::uint16_t type_id);
  void set_next_id(std::uint16_t type_id, std::uint32_t value);
  // The next block id, or none when the block ids have run out: the counter
  // stops at `kTopBlockId` instead of wrapping, and never hands out 0 (the
  // head file). Nothing is taken when none is returned.
  std::optional<std::uint32_t> allocate_block_id();

 private:
  std::mutex mutex_;
  std::map<std::uint16_t, std::uint32_t> next_ids_;
};

// The process-wide allocator, created on first use and kept until exit.
IdAllocator& id_allocator();

}  // namespace quorvel
