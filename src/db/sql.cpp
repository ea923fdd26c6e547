#include "db/sql.hpp"

#include <climits>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "platform/shared/fatal.hpp"

namespace quorvel {

// ---- values ---------------------------------------------------------------

std::optional<std::int32_t> SqlValue::as_integer() const {
  if (const auto* v = std::get_if<1>(&value_)) return *v;
  return std::nullopt;
}

std::optional<std::uint32_t> SqlValue::as_id() const {
  if (const auto* v = std::get_if<1>(&value_)) return static_cast<std::uint32_t>(*v);
  return std::nullopt;
}

std::optional<double> SqlValue::as_real() const {
  if (const auto* v = std::get_if<2>(&value_)) return *v;
  return std::nullopt;
}

std::string debug_string(const SqlValue& value) {
  switch (value.kind()) {
    case SqlKind::Text: return "Text(" + debug_quote(*value.as_text()) + ")";
    case SqlKind::Integer: return fmt::format("Integer({})", *value.as_integer());
    case SqlKind::Real: return fmt::format("Real({})", *value.as_real());
    case SqlKind::Bytes: return fmt::format("Bytes(<{} bytes>)", value.as_bytes()->size());
    case SqlKind::DateTime: return "DateTime(" + format_rfc3339(*value.as_date_time()) + ")";
    case SqlKind::Null: return "Null";
  }
  return "Unknown";
}

const SqlValue& SqlRow::at(std::size_t column) const {
  if (column >= values.size()) {
    fatal(fmt::format("[sql] column {} asked of a row of {} columns", column, values.size()));
  }
  return values[column];
}

std::string debug_string(const SqlError& error) {
  return fmt::format("SqlError {{ code: {}, message: {} }}", error.code, debug_quote(error.message));
}

// ---- opening and the schema ---------------------------------------------

namespace {

constexpr std::string_view kScriptBlocks =
    "CREATE TABLE blocks(\n\t\t\tid \t\t\t\t\t\t\t\t\t\tUNSIGNED INT \tPRIMARY KEY,\n\t\t\treserved_bits\t\t\t\t\t\t\t"
    "UNSIGNED INT \tNOT NULL,\n\t\t\tlast_modified_date \t\t\t\t\t\tTIMESTAMP \t\tNOT NULL,\n\t\t\t"
    "stored_byte_length \t\t\t\t\t\tUNSIGNED INT \tNOT NULL,\n\t\t\tinline_content \t\t\t\t\t\t\tBLOB\n\t\t)";

constexpr std::string_view kScriptKeys =
    "CREATE TABLE keys(\n\t\t\tid \t\t\t\t\t\t\t\t\tUNSIGNED INT \t\t\tPRIMARY KEY,\n\t\t\tcreated_at\t\t\t\t\t\t\t"
    "UNSIGNED INT \t\t\tNOT NULL,\n\t\t\tdisplay_name \t\t\t\t\t\tTEXT \t\t\t\t\tNOT NULL,\n\t\t\t"
    "cipher_test_data \t\t\t\t\tBLOB,\n\t\t\tin_memory_password \t\t\t\t\tTEXT\n\t\t);";

constexpr std::string_view kScriptImages =
    "CREATE TABLE \timages(\n\t\t\t`id`  \t\t\t\tUNSIGNED INT\t\tPRIMARY KEY NOT NULL,\n\t\t\t`block_id` \t\t\t"
    "UNSIGNED INT\t\tNOT NULL,\n\t\t\t`mime_type` \t\tUNSIGNED INT \t\tNOT NULL,\n\t\t\t`orientation`\t\t"
    "UNSIGNED INT \t\tNOT NULL,\n\t\t\t`cached_img_src_js` VARCHAR(255),\n\n\t\t\tFOREIGN KEY (`block_id`) "
    "REFERENCES blocks(`id`) \n\t\t);";

constexpr std::string_view kScriptVideos =
    "CREATE TABLE  videos(\n\t\t\t`id`                \tUNSIGNED INT        PRIMARY KEY,\n\t\t\t`block_id`          "
    "\tUNSIGNED INT        NOT NULL,\n\t\t\t`mime_type`         \tUNSIGNED INT        NOT NULL,\n\t\t\t"
    "`resolution`       \t\tUNSIGNED INT        NOT NULL,\n\t\t\t`cached_video_src_js` \tVARCHAR(255),\n\n\t\t\t"
    "FOREIGN KEY (`block_id`) REFERENCES blocks(`id`) \n\t\t);";

constexpr std::string_view kScriptMusicArtists =
    "CREATE TABLE \tmusic_artists(\n\t\t\t`id`  \t\t\tUNSIGNED INT\t\tPRIMARY KEY,\n\t\t\t`name` \t\t\tTEXT\t\t\t\t"
    "NOT NULL\n\t\t);";

constexpr std::string_view kScriptMusicAlbums =
    "CREATE TABLE music_albums(\n\t\t\t`id`\t\t\tUNSIGNED INT\t\tPRIMARY KEY NOT NULL,\n\t\t\t`title` \t\tTEXT\t\t\t\t"
    "NOT NULL,\n\t\t\t`artist_id`\t\tUNSIGNED INT,\n\t\t\t`art_image_id`\tUNSIGNED INT,\n\t\t\t`release_year` \t"
    "UNSIGNED INT,\n\n\t\t\tFOREIGN KEY (`artist_id`) \t\tREFERENCES music_artists(`id`),\n\t\t\tFOREIGN KEY "
    "(`art_image_id`) \tREFERENCES images(`id`)\n\t\t);\n\t\tCREATE TABLE music_albums_discs(\n\t\t\t`album_id`\t\t\t"
    "UNSIGNED INT \t\tNOT NULL,\n\t\t\t`disc_number`\t\tUNSIGNED INT \t\tNOT NULL,\n\t\t\t`tracks_in_disc` \t"
    "UNSIGNED INT \t\tNOT NULL\n\t\t);";

constexpr std::string_view kScriptMusicTracks =
    "CREATE TABLE \tmusic_tracks(\n\t\t\t`id`  \t\t\tUNSIGNED INT\t\tPRIMARY KEY NOT NULL,\n\t\t\t`album_id`\t\t"
    "UNSIGNED INT,\n\t\t\t`artist_id`\t\tUNSIGNED INT,\n\t\t\t`name` \t\t\tTEXT\t\t\t\tNOT NULL,\n\t\t\t"
    "`duration_ms`\tUNSIGNED INT,\n\t\t\t`audio_id`\t\tUNSIGNED INT\t\tNOT NULL,\n\t\t\t`track_number`\t"
    "UNSIGNED INT,\n\t\t\t`disc_number`\tUNSIGNED INT,\n\n\t\t\tFOREIGN KEY (`audio_id`) \tREFERENCES blocks(`id`),"
    "\n\t\t\tFOREIGN KEY (`album_id`) \tREFERENCES music_albums(`id`),\n\t\t\tFOREIGN KEY (`artist_id`) \t"
    "REFERENCES music_artists(`id`)\n\t\t);";

constexpr std::string_view kScriptPhotos =
    "CREATE TABLE photos(\n\t\t\tid\t\t\t\t\t\tUNSIGNED INT \tPRIMARY KEY,\n\t\t\tencryption_key_id\t\tUNSIGNED INT,"
    "\n\t\t\timage_id \t  \t\t\tUNSIGNED INT \tNOT NULL,\n\t\t\timage_web_compat_id   \tUNSIGNED INT,\n\t\t\t"
    "image_resized_512_id  \tUNSIGNED INT,\n\t\t\tuser_md_name\t\t\tTEXT,\n\t\t\tuser_md_added_at\t\tDATE \t\t\t"
    "NOT NULL,\n\t\t\tphoto_md_created_at\t\tDATE,\n\t\t\tphoto_md_camera_make\tTEXT,\n\t\t\tphoto_md_gps_lat\t\t"
    "REAL,\n\t\t\tphoto_md_gps_lon\t\tREAL,\n\n\t\t\tFOREIGN KEY (encryption_key_id) REFERENCES keys(id)\n\t\t);";

constexpr std::string_view kScriptPhotoAlbums =
    "\n\t\tCREATE TABLE photo_albums(\n\t\t\tid\t\t\t\t\t\tUNSIGNED INT\t\t\tPRIMARY KEY\n\t\t);\n\n\t\t"
    "CREATE TABLE photo_album_entry(\n\t\t\tid \t\t\t\t\t\tUNSIGNED INT\t\t\tNOT NULL,\n\t\t\tphoto_id\t\t\t\t"
    "UNSIGNED INT\t\t\tNOT NULL,\n\n\t\t\tFOREIGN KEY(id) REFERENCES photo_albums(id),\n\t\t\tFOREIGN KEY(photo_id) "
    "REFERENCES photos(id),\n\t\t\tUNIQUE(id, photo_id)\n\t\t);";

constexpr std::string_view kScriptShows =
    "CREATE TABLE  shows(\n\t\t\tid                    \tUNSIGNED INT        PRIMARY KEY,\n\t\t\tshow_title\t\t\t\t"
    "TEXT\t\t\t\tNOT NULL,\n\t\t\tvideo_id              \tUNSIGNED INT        NOT NULL,\n\t\t\tmetadata            "
    "\tBLOB        \t\tNOT NULL,\n\t\t\tposter_img_id\t\t\tUNSIGNED INT \t\tNOT NULL,\n\n\t\t\tFOREIGN KEY (video_id) "
    "REFERENCES videos(id),\n\t\t\tFOREIGN KEY (poster_img_id) REFERENCES images(id)\n\t\t);";

// Not part of the tables' scripts: each new track looks its artist up by
// name and its album by title and artist, which without these would read the
// whole table every time. Rows with equal keys follow each other in the
// order they were inserted, so a look-up finds the same first row either way.
constexpr std::string_view kScriptLookupIndexes =
    "CREATE INDEX music_artists_by_name ON music_artists(`name`);\n"
    "CREATE INDEX music_albums_by_title_and_artist ON music_albums(`title`, `artist_id`);";

// The scripts are fixed texts, so a refusal is a fault of this program.
void run_script(sqlite3* connection, std::string_view script) {
  std::string text(script);  // sqlite3_exec wants a terminated string
  if (sqlite3_exec(connection, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    fatal("assertion failed: false");
  }
}

// The creation scripts in the order they run, each with the type id of the
// records its table holds.
struct CreationStep {
  std::string_view script;
  std::uint16_t type_id;
};
constexpr CreationStep kCreationSteps[] = {
    {kScriptBlocks, 1},         {kScriptKeys, 5},          {kScriptImages, 2},
    {kScriptVideos, 4},         {kScriptMusicArtists, 203}, {kScriptMusicAlbums, 202},
    {kScriptMusicTracks, 200},  {kScriptPhotos, 100},      {kScriptPhotoAlbums, 101},
    {kScriptShows, 300},
};


OpenedCatalogue open_named(const std::string& name) {
  configure_sqlite_once();
  sqlite3* connection = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
  if (sqlite3_open_v2(name.c_str(), &connection, flags, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(connection);  // SQLite hands out a handle even on failure
    fatal("assertion failed: false");
  }
  // Error codes tell a constraint failure from other refusals.
  sqlite3_extended_result_codes(connection, 1);
  // Debian's SQLite leaves foreign keys off; the catalogue relies on them,
  // so they go on before any table exists.
  int enabled = 0;
  if (sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled) != SQLITE_OK || enabled != 1) {
    sqlite3_close_v2(connection);
    fatal("assertion failed: false");
  }
  OpenedCatalogue opened;
  opened.catalogue.connection = connection;
  try {
    opened.type_ids = create_table_blocks(connection);
    run_script(connection, kScriptLookupIndexes);
  } catch (const FatalError&) {
    // Nothing may use a half-made catalogue; the error goes on as it was.
    sqlite3_close_v2(connection);
    throw;
  }
  return opened;
}

}  // namespace

void configure_sqlite_once() {
  // sqlite3_config is only allowed before SQLite initialises itself, so it
  // runs exactly once, ahead of the first open.
  static const int result = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
  if (result != SQLITE_OK) fatal("[sql] failed to set SQLite's serialized threading mode");
  // Nothing here reads SQLite's memory statistics, and keeping them takes a
  // process-wide mutex around every allocation SQLite makes: dozens per row
  // that a scan inserts.
  static const int no_statistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  if (no_statistics != SQLITE_OK) fatal("[sql] failed to turn SQLite's memory statistics off");
}

std::vector<std::uint16_t> create_table_blocks(sqlite3* connection) {
  std::vector<std::uint16_t> type_ids;
  for (const CreationStep& step : kCreationSteps) {
    run_script(connection, step.script);
    type_ids.push_back(step.type_id);
  }
  return type_ids;
}

OpenedCatalogue open_catalogue() { return open_named(std::string(kCatalogueDatabaseName)); }

OpenedCatalogue open_private_catalogue(std::string_view name) {
  // The name goes into a URI: anything but a plain word could change what is
  // opened (a file on disk, other options).
  if (name.empty()) fatal("[sql] empty private catalogue name");
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!plain) fatal(fmt::format("[sql] private catalogue name {} is not a plain word", debug_quote(name)));
  }
  return open_named(fmt::format("file:{}?mode=memory&cache=shared", name));
}

// ---- running statements ---------------------------------------------------

namespace {

// Holds the connection's own mutex across a call and the reading of its error
// text, so that another thread's call cannot replace the text in between.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* connection) : mutex_(sqlite3_db_mutex(connection)) { sqlite3_mutex_enter(mutex_); }
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// Who holds a transaction on each connection, how many statements of other
// threads run on it, and how many wait for the transaction to end.
struct TransactionGate {
  std::thread::id owner;
  std::size_t running = 0;
  std::size_t waiting = 0;
};

struct TransactionGates {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<sqlite3*, TransactionGate> gates;
};

TransactionGates& transaction_gates() {
  static TransactionGates* gates = new TransactionGates;  // kept until exit: threads may still pass it
  return *gates;
}

// The connection on which this thread holds a transaction, if any, and how
// deep it is inside statements of its own (a row visitor's statements run
// inside the statement whose rows it visits).
thread_local sqlite3* owned_transaction = nullptr;
thread_local std::size_t statement_depth = 0;

// One whole statement run of this thread, counted on the connection's gate:
// it starts only while no other thread holds a transaction there, and no
// transaction begins while it runs.
class StatementTurn {
 public:
  explicit StatementTurn(sqlite3* connection) : connection_(connection) {
    counted_ = statement_depth == 0 && owned_transaction != connection;
    ++statement_depth;
    if (!counted_) return;
    TransactionGates& gates = transaction_gates();
    std::unique_lock lock(gates.mutex);
    TransactionGate& gate = gates.gates[connection];
    if (gate.owner != std::thread::id{}) {
      ++gate.waiting;
      gates.changed.wait(lock, [&] { return gate.owner == std::thread::id{}; });
      --gate.waiting;
    }
    ++gate.running;
  }
  ~StatementTurn() {
    --statement_depth;
    if (!counted_) return;
    TransactionGates& gates = transaction_gates();
    std::lock_guard lock(gates.mutex);
    if (--gates.gates[connection_].running == 0) gates.changed.notify_all();
  }
  StatementTurn(const StatementTurn&) = delete;
  StatementTurn& operator=(const StatementTurn&) = delete;

 private:
  sqlite3* connection_;
  bool counted_ = false;
};

SqlError connection_error(sqlite3* connection) {
  return SqlError{sqlite3_extended_errcode(connection), sqlite3_errmsg(connection)};
}

class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(handle_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt** out() { return &handle_; }
  sqlite3_stmt* get() const { return handle_; }
  // Finalises now and reports the result; the destructor then has nothing left.
  int finalize() {
    int result = sqlite3_finalize(handle_);
    handle_ = nullptr;
    return result;
  }

 private:
  sqlite3_stmt* handle_ = nullptr;
};

// Whole seconds since 1970-01-01T00:00:00Z, the fraction dropped. A leap
// second counts as second 60 of its minute.
std::int64_t whole_unix_seconds(const DateTime& instant) {
  if (instant.nanoseconds < 1'000'000'000u) return instant.seconds;
  std::int64_t into_minute = instant.seconds % 60;
  if (into_minute < 0) into_minute += 60;
  return instant.seconds - into_minute + 60;
}

int bind_value(sqlite3_stmt* statement, int index, const SqlValue& value) {
  switch (value.kind()) {
    case SqlKind::Text: {
      const std::string& text = *value.as_text();
      if (text.size() > static_cast<std::size_t>(INT_MAX)) return SQLITE_TOOBIG;
      // The parameter list outlives the statement, so SQLite need not copy.
      return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
    case SqlKind::Integer: return sqlite3_bind_int(statement, index, *value.as_integer());
    case SqlKind::Real: return sqlite3_bind_double(statement, index, *value.as_real());
    case SqlKind::Bytes: {
      const Bytes& bytes = *value.as_bytes();
      if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return SQLITE_TOOBIG;
      // SQLite binds NULL for a null pointer, and an empty vector may have
      // one: an empty byte string must stay a (zero-length) blob.
      static const std::uint8_t no_bytes = 0;
      const std::uint8_t* data = bytes.empty() ? &no_bytes : bytes.data();
      return sqlite3_bind_blob(statement, index, data, static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    case SqlKind::DateTime:
      return sqlite3_bind_int64(statement, index, whole_unix_seconds(*value.as_date_time()));
    case SqlKind::Null: return sqlite3_bind_null(statement, index);
  }
  return SQLITE_MISUSE;
}

SqlValue column_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      // The byte count, not the first NUL, ends the text: it was bound with
      // its length and comes back whole.
      int length = sqlite3_column_bytes(statement, column);
      return SqlValue::text(text ? std::string(text, static_cast<std::size_t>(length)) : std::string());
    }
    case SQLITE_INTEGER:
      return SqlValue::integer(static_cast<std::int32_t>(static_cast<std::uint32_t>(
          static_cast<std::uint64_t>(sqlite3_column_int64(statement, column)))));
    case SQLITE_FLOAT: return SqlValue::real(sqlite3_column_double(statement, column));
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
      int length = sqlite3_column_bytes(statement, column);
      return SqlValue::bytes(data ? Bytes(data, data + length) : Bytes());
    }
    default: return SqlValue::null();
  }
}

}  // namespace

namespace {

thread_local StatementCache* active_statement_cache = nullptr;

// Binds the parameters to a compiled statement and steps it to its end,
// handing each row to `visit` as it comes.
template <class Visit>
std::expected<void, SqlError> run_compiled(sqlite3* connection, sqlite3_stmt* statement,
                                           const std::vector<SqlValue>& parameters, Visit&& visit) {
  // One hold of the connection's mutex for the whole run: taking it again for
  // every parameter and row cost a bulk load more than some of its inserts.
  ConnectionLock lock(connection);
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    int result = bind_value(statement, static_cast<int>(i + 1), parameters[i]);
    if (result != SQLITE_OK) {
      return std::unexpected(
          SqlError{result, fmt::format("cannot bind parameter {}: {}", i + 1, sqlite3_errstr(result))});
    }
  }

  for (;;) {
    int result = sqlite3_step(statement);
    if (result == SQLITE_DONE) break;
    if (result != SQLITE_ROW) return std::unexpected(connection_error(connection));
    visit(statement);
  }
  return {};
}

// A visit of stepped statements that hands each row on as an `SqlRow`.
template <class Visit>
struct AsRows {
  Visit& visit;
  void operator()(sqlite3_stmt* statement) const {
    int columns = sqlite3_column_count(statement);
    SqlRow row;
    row.values.reserve(static_cast<std::size_t>(columns));
    for (int column = 0; column < columns; ++column) row.values.push_back(column_value(statement, column));
    visit(std::move(row));
  }
};

// The same, handing each row on as it stands.
struct AsRowViews {
  const SqlRowViewVisitor& visit;
  void operator()(sqlite3_stmt* statement) const { visit(SqlRowView(statement)); }
};

// Compiles the statement afresh, runs it and finalises it.
template <class Visit>
std::expected<void, SqlError> run_uncached(sqlite3* connection, std::string_view text,
                                           const std::vector<SqlValue>& parameters, Visit visit) {
  StatementTurn turn(connection);
  Statement statement;
  {
    ConnectionLock lock(connection);
    if (sqlite3_prepare_v2(connection, text.data(), static_cast<int>(text.size()), statement.out(), nullptr) !=
        SQLITE_OK) {
      return std::unexpected(connection_error(connection));
    }
  }
  // A text of only white space or comments compiles to nothing and yields nothing.
  if (statement.get() == nullptr) return {};

  auto ran = run_compiled(connection, statement.get(), parameters, visit);
  if (!ran) return ran;
  ConnectionLock lock(connection);
  if (statement.finalize() != SQLITE_OK) return std::unexpected(connection_error(connection));
  return {};
}

struct RowCollector {
  std::vector<SqlRow>& rows;
  void operator()(SqlRow&& row) const { rows.push_back(std::move(row)); }
};

// The runs below hand rows on as `SqlRow`s.
template <class Visit>
AsRows<Visit> as_rows(Visit& visit) {
  return AsRows<Visit>{visit};
}

SqlResult collected(std::expected<void, SqlError> ran, std::vector<SqlRow>& rows) {
  if (!ran) return std::unexpected(std::move(ran.error()));
  return std::move(rows);
}

}  // namespace

StatementCache::StatementCache(sqlite3* connection)
    : connection_(connection), previous_(active_statement_cache) {
  active_statement_cache = this;
}

StatementCache::~StatementCache() {
  active_statement_cache = previous_;
  ConnectionLock lock(connection_);
  for (auto& [text, compiled] : statements_) sqlite3_finalize(compiled.statement);
}

SqlResult StatementCache::execute(std::string_view text, const std::vector<SqlValue>& parameters) {
  std::vector<SqlRow> rows;
  return collected(for_each_row(text, parameters, RowCollector{rows}), rows);
}

std::expected<void, SqlError> StatementCache::for_each_row(std::string_view text,
                                                           const std::vector<SqlValue>& parameters,
                                                           const SqlRowVisitor& visit) {
  return run(text, parameters, as_rows(visit));
}

std::expected<void, SqlError> StatementCache::for_each_row_view(std::string_view text,
                                                                const std::vector<SqlValue>& parameters,
                                                                const SqlRowViewVisitor& visit) {
  return run(text, parameters, AsRowViews{visit});
}

template <class Visit>
std::expected<void, SqlError> StatementCache::run(std::string_view text, const std::vector<SqlValue>& parameters,
                                                  Visit&& visit) {
  StatementTurn turn(connection_);
  // One hold of the connection for the whole statement: the locks taken
  // inside are then only re-entries, which cost next to nothing.
  ConnectionLock lock(connection_);
  auto found = statements_.find(text);
  if (found == statements_.end()) {
    sqlite3_stmt* compiled = nullptr;
    if (sqlite3_prepare_v2(connection_, text.data(), static_cast<int>(text.size()), &compiled, nullptr) != SQLITE_OK) {
      return std::unexpected(connection_error(connection_));
    }
    if (compiled == nullptr) return {};
    found = statements_.emplace(std::string(text), Compiled{compiled}).first;
  }
  Compiled& compiled = found->second;
  if (compiled.running) return run_uncached(connection_, text, parameters, visit);
  sqlite3_stmt* statement = compiled.statement;
  // A placeholder left without a parameter this time must be NULL again.
  sqlite3_clear_bindings(statement);
  compiled.running = true;
  auto ran = run_compiled(connection_, statement, parameters, visit);
  compiled.running = false;
  // Reset whatever the outcome, so that the statement holds no open read and
  // can run again; its error, if any, has been taken already.
  sqlite3_reset(statement);
  return ran;
}

namespace {

// Runs a statement through this thread's statement cache when the cache
// serves `connection`, else compiled for this call alone.
template <class Cached, class Uncached>
std::expected<void, SqlError> through_cache(sqlite3* connection, std::string_view text, Cached cached,
                                            Uncached uncached) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SqlError{SQLITE_TOOBIG, "statement text too long"});
  }
  if (active_statement_cache && active_statement_cache->connection() == connection) {
    return cached(*active_statement_cache);
  }
  return uncached();
}

}  // namespace

std::expected<void, SqlError> for_each_statement_row(sqlite3* connection, std::string_view text,
                                                     const std::vector<SqlValue>& parameters,
                                                     const SqlRowVisitor& visit) {
  return through_cache(
      connection, text, [&](StatementCache& cache) { return cache.for_each_row(text, parameters, visit); },
      [&] { return run_uncached(connection, text, parameters, as_rows(visit)); });
}

std::expected<void, SqlError> for_each_statement_row_view(sqlite3* connection, std::string_view text,
                                                          const std::vector<SqlValue>& parameters,
                                                          const SqlRowViewVisitor& visit) {
  return through_cache(
      connection, text, [&](StatementCache& cache) { return cache.for_each_row_view(text, parameters, visit); },
      [&] { return run_uncached(connection, text, parameters, AsRowViews{visit}); });
}

SqlResult execute_statement(sqlite3* connection, std::string_view text, const std::vector<SqlValue>& parameters) {
  std::vector<SqlRow> rows;
  RowCollector collect{rows};
  return collected(through_cache(
                       connection, text,
                       [&](StatementCache& cache) { return cache.for_each_row(text, parameters, collect); },
                       [&] { return run_uncached(connection, text, parameters, as_rows(collect)); }),
                   rows);
}

std::vector<SqlRow> execute_fixed_statement(sqlite3* connection, std::string_view statement,
                                            const std::vector<SqlValue>& parameters) {
  SqlResult result = execute_statement(connection, statement, parameters);
  if (!result) fatal("assertion failed: false");
  return std::move(*result);
}

std::expected<std::optional<SqlRow>, SqlError> StatementRows::statement_rows_next() {
  while (!failed_) {
    if (next_row_ < rows_.size()) return std::optional<SqlRow>(std::move(rows_[next_row_++]));
    if (next_statement_ == statements_.size()) break;
    SqlStatement& statement = statements_[next_statement_++];
    SqlResult result = statement.parameters ? execute_statement(connection_, statement.text, *statement.parameters)
                                            : execute_statement(connection_, statement.text);
    if (!result) {
      failed_ = true;
      return std::unexpected(std::move(result.error()));
    }
    rows_ = std::move(*result);
    next_row_ = 0;
  }
  return std::optional<SqlRow>();
}

// ---- rows read in place ------------------------------------------------------

SqlRowView::SqlRowView(sqlite3_stmt* statement)
    : statement_(statement), columns_(static_cast<std::size_t>(sqlite3_column_count(statement))) {}

sqlite3_value* SqlRowView::cell(std::size_t column) const {
  if (column >= columns_) fatal(fmt::format("[sql] column {} asked of a row of {} columns", column, columns_));
  // The column's value object, read without the statement's accessors: each
  // of those takes the connection's mutex again, twice per column read. It
  // is safe to read here because the run that steps the statement holds that
  // mutex while the row is visited, and nothing steps it meanwhile.
  return sqlite3_column_value(statement_, static_cast<int>(column));
}

int SqlRowView::type(std::size_t column) const { return sqlite3_value_type(cell(column)); }

SqlKind SqlRowView::kind(std::size_t column) const {
  switch (type(column)) {
    case SQLITE_TEXT: return SqlKind::Text;
    case SQLITE_INTEGER: return SqlKind::Integer;
    case SQLITE_FLOAT: return SqlKind::Real;
    case SQLITE_BLOB: return SqlKind::Bytes;
    default: return SqlKind::Null;
  }
}

SqlValue SqlRowView::value(std::size_t column) const {
  (void)type(column);
  return column_value(statement_, static_cast<int>(column));
}

std::optional<std::int32_t> SqlRowView::as_integer(std::size_t column) const {
  sqlite3_value* cell_value = cell(column);
  if (sqlite3_value_type(cell_value) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(sqlite3_value_int64(cell_value))));
}

std::optional<std::uint32_t> SqlRowView::as_id(std::size_t column) const {
  auto value = as_integer(column);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::string_view> SqlRowView::as_text(std::size_t column) const {
  sqlite3_value* cell_value = cell(column);
  if (sqlite3_value_type(cell_value) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(cell_value));
  // The byte count, not the first NUL, ends the text, as in an `SqlRow`.
  const int length = sqlite3_value_bytes(cell_value);
  if (!text) return std::string_view();
  return std::string_view(text, static_cast<std::size_t>(length));
}

std::optional<ByteView> SqlRowView::as_bytes(std::size_t column) const {
  sqlite3_value* cell_value = cell(column);
  if (sqlite3_value_type(cell_value) != SQLITE_BLOB) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(cell_value));
  const int length = sqlite3_value_bytes(cell_value);
  if (!data) return ByteView();
  return ByteView(data, static_cast<std::size_t>(length));
}

// ---- transactions ---------------------------------------------------------

CatalogueTransaction::CatalogueTransaction(sqlite3* connection) : connection_(connection) {
  if (owned_transaction == connection) {
    joined_ = open_ = true;
    return;
  }
  begin();
}

CatalogueTransaction::~CatalogueTransaction() {
  if (!open_ || joined_) return;
  (void)execute_statement(connection_, "ROLLBACK;");
  open_ = false;
  owned_transaction = nullptr;
  TransactionGates& gates = transaction_gates();
  std::lock_guard lock(gates.mutex);
  gates.gates[connection_].owner = std::thread::id{};
  gates.changed.notify_all();
}

void CatalogueTransaction::begin() {
  ++beginnings_;
  TransactionGates& gates = transaction_gates();
  {
    std::unique_lock lock(gates.mutex);
    TransactionGate& gate = gates.gates[connection_];
    // Statements that waited for the last transaction go first, so that a
    // transaction begun again at once cannot keep them out.
    gates.changed.wait(lock, [&] { return gate.owner == std::thread::id{} && gate.running == 0 && gate.waiting == 0; });
    gate.owner = std::this_thread::get_id();
  }
  owned_transaction = connection_;
  open_ = execute_statement(connection_, "BEGIN;").has_value();
  if (open_) return;
  owned_transaction = nullptr;
  std::lock_guard lock(gates.mutex);
  gates.gates[connection_].owner = std::thread::id{};
  gates.changed.notify_all();
}

std::expected<void, SqlError> CatalogueTransaction::commit() {
  if (!open_) return {};
  open_ = false;
  if (joined_) return {};
  auto committed = execute_statement(connection_, "COMMIT;");
  // A refused COMMIT can leave the transaction open; nothing of it may stay
  // to take in the statements that come after.
  if (!committed && sqlite3_get_autocommit(connection_) == 0) (void)execute_statement(connection_, "ROLLBACK;");
  owned_transaction = nullptr;
  {
    TransactionGates& gates = transaction_gates();
    std::lock_guard lock(gates.mutex);
    gates.gates[connection_].owner = std::thread::id{};
    gates.changed.notify_all();
  }
  if (!committed) return std::unexpected(std::move(committed.error()));
  return {};
}

std::expected<void, SqlError> CatalogueTransaction::let_waiting_statements_in() {
  if (!open_ || joined_) return {};
  {
    TransactionGates& gates = transaction_gates();
    std::lock_guard lock(gates.mutex);
    if (gates.gates[connection_].waiting == 0) return {};
  }
  if (auto committed = commit(); !committed) return committed;
  begin();
  return {};
}

std::expected<void, SqlError> CatalogueTransaction::pause_for(const std::function<void()>& work) {
  if (!open_ || joined_) {
    work();
    return {};
  }
  if (auto committed = commit(); !committed) return committed;
  work();
  begin();
  return {};
}

// ---- ids ----------------------------------------------------------------

std::uint32_t IdAllocator::next_id(std::uint16_t type_id) {
  std::lock_guard lock(mutex_);
  std::uint32_t& next = next_ids_[type_id];
  std::uint32_t id = next;
  next = id + 1;
  return id;
}

std::optional<std::uint32_t> IdAllocator::allocate_row_id(std::uint16_t type_id) {
  std::lock_guard lock(mutex_);
  std::uint32_t& next = next_ids_[type_id];
  if (next == kTopRowId) return std::nullopt;
  return next++;
}

std::optional<std::uint32_t> IdAllocator::allocate_block_id() {
  std::lock_guard lock(mutex_);
  std::uint32_t& next = next_ids_[1];
  if (next == 0 || next == kTopBlockId) return std::nullopt;
  return next++;
}

void IdAllocator::set_next_id(std::uint16_t type_id, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  next_ids_[type_id] = value;
}

IdAllocator& id_allocator() {
  static IdAllocator allocator;
  return allocator;
}

}  // namespace quorvel
