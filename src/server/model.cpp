#include "server/model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "encoding/date_time.hpp"
#include "server/address.hpp"
#include "server/limits.hpp"
#include "server/secrets.hpp"

namespace quorvel::server {

namespace {

// Thrown inside this file only and turned into a ModelError at every method's
// edge, so that each query need not pass errors up by hand.
struct SqlFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      throw SqlFailure(sqlite3_errmsg(db));
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Statement& bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  Statement& bind_id(int index, std::uint64_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, std::string_view text) {
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int index, ByteView bytes) {
    // A zero-length blob must still be a blob, not NULL.
    static const std::uint8_t empty = 0;
    check(sqlite3_bind_blob(stmt_, index, bytes.empty() ? &empty : bytes.data(), static_cast<int>(bytes.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind_null(int index) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
  }

  // True while a row is there.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqlFailure(sqlite3_errmsg(db_));
  }
  void run() {
    while (step()) {
    }
  }

  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::uint64_t id(int column) const { return static_cast<std::uint64_t>(integer(column)); }
  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }
  Bytes blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    return data ? Bytes(data, data + sqlite3_column_bytes(stmt_, column)) : Bytes();
  }

 private:
  void check(int rc) const {
    if (rc != SQLITE_OK) throw SqlFailure(sqlite3_errmsg(db_));
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw SqlFailure(text);
  }
}

// A write transaction that rolls back unless committed. IMMEDIATE takes the
// write lock at once, so a concurrent admin command waits (busy timeout)
// instead of failing half-way. Within a group's transaction it is a
// savepoint, whose commit the group's commit makes durable.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db), nested_(sqlite3_get_autocommit(db) == 0) {
    exec(db, nested_ ? "SAVEPOINT step" : "BEGIN IMMEDIATE");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (done_) return;
    if (!nested_) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    } else if (sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "ROLLBACK TO step; RELEASE step", nullptr, nullptr, nullptr);
    }
  }
  void commit() {
    exec(db_, nested_ ? "RELEASE step" : "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool nested_;
  bool done_ = false;
};

template <class F>
auto guarded(F&& body) -> ModelResult<decltype(body())> {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const SqlFailure& failure) {
    return std::unexpected(ModelError{failure.what()});
  }
}

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user TEXT NOT NULL,
  domain TEXT NOT NULL,
  created INTEGER NOT NULL,
  UNIQUE (user, domain)
);
CREATE TABLE IF NOT EXISTS devices (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts (id),
  token_digest BLOB UNIQUE,
  descriptor BLOB NOT NULL,
  name TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  created INTEGER NOT NULL,
  signed_out INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS devices_by_account ON devices (account_id);
CREATE INDEX IF NOT EXISTS accounts_by_address ON accounts (user COLLATE NOCASE, domain COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS sign_in_codes (
  user TEXT NOT NULL,
  domain TEXT NOT NULL,
  digest BLOB NOT NULL,
  issued INTEGER NOT NULL,
  tries INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user, domain)
);
CREATE INDEX IF NOT EXISTS sign_in_codes_by_issued ON sign_in_codes (issued);
CREATE TABLE IF NOT EXISTS address_limits (
  user TEXT NOT NULL,
  domain TEXT NOT NULL,
  window_start INTEGER NOT NULL,
  wrong INTEGER NOT NULL DEFAULT 0,
  mails INTEGER NOT NULL DEFAULT 0,
  last_mail INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user, domain)
);
CREATE INDEX IF NOT EXISTS address_limits_by_window ON address_limits (window_start);
CREATE TABLE IF NOT EXISTS grants (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts (id),
  user TEXT,
  domain TEXT,
  created INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS grants_by_account ON grants (account_id);
CREATE TABLE IF NOT EXISTS blocks (
  account_id INTEGER NOT NULL REFERENCES accounts (id),
  block_id INTEGER NOT NULL,
  content BLOB NOT NULL,
  reserved_model INTEGER NOT NULL,
  upload_kind INTEGER NOT NULL,
  last_modified TEXT NOT NULL,
  device_id INTEGER NOT NULL,
  uploaded INTEGER NOT NULL,
  PRIMARY KEY (account_id, block_id)
);
CREATE TABLE IF NOT EXISTS block_acks (
  account_id INTEGER NOT NULL REFERENCES accounts (id),
  block_id INTEGER NOT NULL,
  device_id INTEGER NOT NULL,
  ack_kind INTEGER NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (account_id, block_id, device_id)
);
)sql";

// The schema's version, in SQLite's user_version. 0: codes with a salted
// SHA-256 digest in `codes`, addresses as typed.
constexpr int kSchemaVersion = 1;

// Brings a database of an older version up to this one, before the schema
// is made: old pending codes are dropped (their digests are of another
// kind, and they expire within minutes anyway), grants that differ only in
// case are made one (a revoke would otherwise leave the other in force), and
// grants longer than any address this server takes are removed (nothing can
// match them, and they would swell every AccountInfo).
void migrate(sqlite3* db) {
  Transaction tx(db);
  // Each statement is done before the next change: an open one locks its table.
  const auto count = [db](const char* sql) {
    Statement s(db, sql);
    s.step();
    return s.integer(0);
  };
  if (count("PRAGMA user_version") >= kSchemaVersion) return;
  exec(db, "DROP TABLE IF EXISTS codes");
  if (count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'grants'") > 0) {
    exec(db,
         "DELETE FROM grants WHERE user IS NOT NULL AND "
         "(length(CAST(user AS BLOB)) + 1 + length(CAST(domain AS BLOB)) > 254 OR EXISTS ("
         "SELECT 1 FROM grants AS older WHERE older.account_id = grants.account_id AND older.id < grants.id "
         "AND older.user = grants.user COLLATE NOCASE AND older.domain = grants.domain COLLATE NOCASE))");
  }
  exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  tx.commit();
}

// The code's digest, keyed with the server's secret: without the key file a
// copy of the database tells nothing about a pending code. The address in
// the input keeps equal codes of two addresses from having equal digests.
Digest code_digest(ByteView key, const EmailAddress& email, std::uint32_t code) {
  const std::string address = to_string(email);
  Bytes input(address.begin(), address.end());
  input.push_back(0);
  for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(code >> shift));
  return hmac_sha256(key, input);
}

// A key for a Model opened without one: random, the same for the whole process.
const Bytes& process_code_key() {
  static const Bytes key = random_bytes(kCodeKeyBytes);
  return key;
}

// The address's limits row, as of `now`: a window that has passed starts again.
struct AddressLimits {
  std::int64_t window_start = 0;
  std::int64_t wrong = 0;
  std::int64_t mails = 0;
  std::int64_t last_mail = 0;
};

AddressLimits read_limits(sqlite3* db, const EmailAddress& email, std::int64_t now) {
  Statement s(db, "SELECT window_start, wrong, mails, last_mail FROM address_limits WHERE user = ?1 AND domain = ?2");
  s.bind(1, email.user).bind(2, email.domain);
  AddressLimits limits{now, 0, 0, 0};
  if (s.step()) {
    limits = AddressLimits{s.integer(0), s.integer(1), s.integer(2), s.integer(3)};
    // A clock set back by more than a window does not hold the address forever.
    if (now - limits.window_start >= kAddressWindow.count() || now < limits.window_start - kAddressWindow.count()) {
      limits.window_start = now;
      limits.wrong = 0;
      limits.mails = 0;
    }
  }
  return limits;
}

void write_limits(sqlite3* db, const EmailAddress& email, const AddressLimits& limits) {
  Statement s(db,
              "INSERT OR REPLACE INTO address_limits (user, domain, window_start, wrong, mails, last_mail) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s.bind(1, email.user)
      .bind(2, email.domain)
      .bind(3, limits.window_start)
      .bind(4, limits.wrong)
      .bind(5, limits.mails)
      .bind(6, limits.last_mail)
      .run();
}

DeviceRow read_device(const Statement& s) {
  // Columns: id, account_id, descriptor, fingerprint, signed_out.
  DeviceRow row;
  row.id = s.id(0);
  row.account_id = s.integer(1);
  const Bytes descriptor = s.blob(2);
  if (auto decoded = decode_compact<DeviceDescriptor>(descriptor)) row.descriptor = std::move(*decoded);
  row.fingerprint = s.text(3);
  row.signed_out = s.integer(4) != 0;
  return row;
}

// Accounts whose grants or devices are kept at once: those of the devices
// that are connected, about; beyond it the kept rows are read again.
constexpr std::size_t kMaxKeptAccounts = 4096;

constexpr std::string_view kDeviceColumns = "SELECT id, account_id, descriptor, fingerprint, signed_out FROM devices ";

}  // namespace

ModelResult<Model> Model::open(const std::string& path, Clock clock, ModelLimits limits, Bytes code_key) {
  // SQLite gives its -wal and -shm files the mode of the database file, so
  // making this one owner-only covers them all. A file that is there is
  // never opened here: closing a descriptor of it would drop every lock
  // this process holds on it, those of the connections already open too,
  // and another process would then take itself for the last one and
  // remove the log they still write to.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(ModelError{path + ": " + std::strerror(errno)});
    if (fd >= 0) ::close(fd);
  }
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(ModelError{path + ": " + std::strerror(errno)});

  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(ModelError{path + ": " + message});
  }
  if (code_key.empty()) code_key = process_code_key();
  Model model(db, std::move(clock), limits, std::move(code_key));
  // An admin command and the server may write at once; the one that finds the
  // file locked waits this long rather than failing.
  sqlite3_busy_timeout(db, 5000);
  auto ready = guarded([&] {
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, "PRAGMA synchronous=FULL");
    exec(db, "PRAGMA foreign_keys=ON");
    migrate(db);
    exec(db, kSchema);
  });
  if (!ready) return std::unexpected(ModelError{path + ": " + ready.error().message});
  return model;
}

Model::Model(Model&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      clock_(std::move(other.clock_)),
      limits_(other.limits_),
      code_key_(std::move(other.code_key_)),
      grants_generation_(other.grants_generation_),
      data_version_(other.data_version_),
      kept_grants_(std::move(other.kept_grants_)),
      kept_devices_(std::move(other.kept_devices_)) {}

Model& Model::operator=(Model&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
    clock_ = std::move(other.clock_);
    limits_ = other.limits_;
    code_key_ = std::move(other.code_key_);
    grants_generation_ = other.grants_generation_;
    data_version_ = other.data_version_;
    kept_grants_ = std::move(other.kept_grants_);
    kept_devices_ = std::move(other.kept_devices_);
  }
  return *this;
}

Model::~Model() { sqlite3_close(db_); }

ModelResult<void> Model::begin_group() {
  return guarded([&] { exec(db_, "BEGIN IMMEDIATE"); });
}

ModelResult<void> Model::commit_group() {
  return guarded([&] { exec(db_, "COMMIT"); });
}

void Model::rollback_group() {
  if (in_group()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Model::in_group() const { return sqlite3_get_autocommit(db_) == 0; }

void Model::forget_kept() {
  kept_grants_.clear();
  kept_devices_.clear();
  ++grants_generation_;
}

void Model::check_kept() {
  // Cheap: SQLite reads it from the shared memory of the log, no disk.
  Statement s(db_, "PRAGMA data_version");
  s.step();
  const std::int64_t version = s.integer(0);
  if (version == data_version_) return;
  data_version_ = version;
  forget_kept();
}

std::int64_t Model::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

// ---- codes ------------------------------------------------------------------------

ModelResult<std::expected<std::uint32_t, CodeMailRefusal>> Model::request_code(const EmailAddress& email) {
  using Outcome = std::expected<std::uint32_t, CodeMailRefusal>;
  return guarded([&]() -> Outcome {
    Transaction tx(db_);
    const std::int64_t now = now_seconds();
    AddressLimits limits = read_limits(db_, email, now);
    if (limits.wrong >= kWrongCodesPerWindow) return std::unexpected(CodeMailRefusal::TooManyWrong);
    if (now - limits.last_mail < kCodeInterval.count() && now >= limits.last_mail) {
      Statement pending(db_, "SELECT issued FROM sign_in_codes WHERE user = ?1 AND domain = ?2");
      pending.bind(1, email.user).bind(2, email.domain);
      const bool alive = pending.step() && now - pending.integer(0) < kCodeLifetime.count();
      return std::unexpected(alive ? CodeMailRefusal::Pending : CodeMailRefusal::TooSoon);
    }
    if (limits.mails >= kCodeMailsPerWindow) return std::unexpected(CodeMailRefusal::TooManyMails);

    const auto code = static_cast<std::uint32_t>(random_below(kCodeModulus));
    const Digest digest = code_digest(code_key_, email, code);
    Statement put(db_,
                  "INSERT OR REPLACE INTO sign_in_codes (user, domain, digest, issued, tries) "
                  "VALUES (?1, ?2, ?3, ?4, 0)");
    put.bind(1, email.user).bind(2, email.domain).bind(3, ByteView(digest)).bind(4, now);
    put.run();
    limits.mails += 1;
    limits.last_mail = now;
    write_limits(db_, email, limits);
    tx.commit();
    return code;
  });
}

ModelResult<void> Model::drop_code(const EmailAddress& email) {
  return guarded([&] {
    Transaction tx(db_);
    Statement drop(db_, "DELETE FROM sign_in_codes WHERE user = ?1 AND domain = ?2");
    drop.bind(1, email.user).bind(2, email.domain).run();
    // The mail never went: it neither counts nor holds up the next request.
    Statement give_back(db_,
                        "UPDATE address_limits SET mails = max(mails - 1, 0), last_mail = 0 "
                        "WHERE user = ?1 AND domain = ?2");
    give_back.bind(1, email.user).bind(2, email.domain).run();
    tx.commit();
  });
}

ModelResult<Swept> Model::sweep() {
  return guarded([&] {
    Transaction tx(db_);
    const std::int64_t now = now_seconds();
    Swept swept;
    Statement codes(db_, "DELETE FROM sign_in_codes WHERE issued <= ?1 OR issued > ?2");
    codes.bind(1, now - kCodeLifetime.count()).bind(2, now + kCodeLifetime.count()).run();
    swept.codes = static_cast<std::size_t>(sqlite3_changes(db_));
    // A row whose window has passed holds nothing back once its last mail is
    // over a minute old.
    Statement limits(db_,
                     "DELETE FROM address_limits WHERE (window_start <= ?1 OR window_start > ?3) "
                     "AND (last_mail <= ?2 OR last_mail > ?3)");
    limits.bind(1, now - kAddressWindow.count())
        .bind(2, now - kCodeInterval.count())
        .bind(3, now + kAddressWindow.count());
    limits.run();
    swept.limits = static_cast<std::size_t>(sqlite3_changes(db_));
    tx.commit();
    return swept;
  });
}

ModelResult<std::expected<NewDevice, CodeRefusal>> Model::submit_code(const EmailAddress& email, std::uint32_t code,
                                                                       const DeviceDescriptor& descriptor,
                                                                       const std::string& fingerprint) {
  using Outcome = std::expected<NewDevice, CodeRefusal>;
  return guarded([&]() -> Outcome {
    Transaction tx(db_);
    const std::int64_t now = now_seconds();
    AddressLimits limits = read_limits(db_, email, now);
    if (limits.wrong >= kWrongCodesPerWindow) return std::unexpected(CodeRefusal::TooManyWrong);
    Statement find(db_, "SELECT digest, issued, tries FROM sign_in_codes WHERE user = ?1 AND domain = ?2");
    find.bind(1, email.user).bind(2, email.domain);
    if (!find.step()) return std::unexpected(CodeRefusal::NoCode);
    const Bytes digest = find.blob(0);
    const std::int64_t issued = find.integer(1);
    const std::int64_t tries = find.integer(2);

    auto drop = [&] {
      Statement s(db_, "DELETE FROM sign_in_codes WHERE user = ?1 AND domain = ?2");
      s.bind(1, email.user).bind(2, email.domain).run();
    };
    if (now - issued >= kCodeLifetime.count() || now < issued - kCodeLifetime.count()) {
      drop();
      tx.commit();
      return std::unexpected(CodeRefusal::Expired);
    }
    if (tries >= kCodeTries) {
      drop();
      tx.commit();
      return std::unexpected(CodeRefusal::NoCode);
    }
    // A number of more than six digits can never match; it still uses a try.
    const Digest offered = code_digest(code_key_, email, code);
    if (code >= kCodeModulus || !digests_equal(offered, digest)) {
      if (tries + 1 >= kCodeTries) {
        drop();
      } else {
        Statement s(db_, "UPDATE sign_in_codes SET tries = tries + 1 WHERE user = ?1 AND domain = ?2");
        s.bind(1, email.user).bind(2, email.domain).run();
      }
      limits.wrong += 1;
      write_limits(db_, email, limits);
      tx.commit();
      return std::unexpected(CodeRefusal::Wrong);
    }

    // Addresses are compared without case; of accounts made before that,
    // which differ only in case, the one stored as given wins, else the oldest.
    Statement account(db_,
                      "SELECT id FROM accounts WHERE user = ?1 COLLATE NOCASE AND domain = ?2 COLLATE NOCASE "
                      "ORDER BY (user = ?1 AND domain = ?2) DESC, id LIMIT 1");
    account.bind(1, email.user).bind(2, email.domain);
    std::int64_t account_id = 0;
    if (account.step()) {
      account_id = account.integer(0);
    } else {
      Statement create(db_, "INSERT INTO accounts (user, domain, created) VALUES (?1, ?2, ?3)");
      create.bind(1, email.user).bind(2, email.domain).bind(3, now).run();
      account_id = sqlite3_last_insert_rowid(db_);
    }
    Statement count(db_, "SELECT count(*) FROM devices WHERE account_id = ?1 AND signed_out = 0");
    count.bind(1, account_id);
    count.step();
    if (static_cast<std::size_t>(count.integer(0)) >= limits_.devices) {
      // The code stays usable once a device has been signed out.
      tx.commit();
      return std::unexpected(CodeRefusal::TooManyDevices);
    }

    NewDevice device;
    device.account_id = account_id;
    device.token = random_bytes(kTokenBytes);
    const Digest token_digest = sha256(device.token);
    const Bytes encoded_descriptor = encode_compact(descriptor);
    while (true) {
      device.device_id = random_device_id();
      Statement taken(db_, "SELECT 1 FROM devices WHERE id = ?1");
      taken.bind_id(1, device.device_id);
      if (!taken.step()) break;
    }
    Statement insert(db_,
                     "INSERT INTO devices (id, account_id, token_digest, descriptor, name, fingerprint, created) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bind_id(1, device.device_id)
        .bind(2, account_id)
        .bind(3, ByteView(token_digest))
        .bind(4, ByteView(encoded_descriptor))
        .bind(5, descriptor.name)
        .bind(6, fingerprint)
        .bind(7, now)
        .run();
    kept_devices_.erase(account_id);
    drop();
    // A used code frees the inbox: the next device may ask at once (within
    // the address's mails for the hour).
    Statement freed(db_, "UPDATE address_limits SET last_mail = 0 WHERE user = ?1 AND domain = ?2");
    freed.bind(1, email.user).bind(2, email.domain).run();
    tx.commit();
    return device;
  });
}

// ---- accounts and devices -------------------------------------------------------------

ModelResult<std::optional<DeviceRow>> Model::device_for_token(ByteView token) {
  return guarded([&]() -> std::optional<DeviceRow> {
    const Digest digest = sha256(token);
    Statement s(db_,
                "SELECT id, account_id, descriptor, fingerprint, signed_out, token_digest FROM devices "
                "WHERE token_digest = ?1 AND signed_out = 0");
    s.bind(1, ByteView(digest));
    // The index finds the row; the digest is compared again in constant time
    // so that no comparison of secret bytes depends on where they differ.
    if (!s.step() || !digests_equal(s.blob(5), digest)) return std::nullopt;
    return read_device(s);
  });
}

ModelResult<std::optional<DeviceRow>> Model::device(std::uint64_t device_id) {
  return guarded([&]() -> std::optional<DeviceRow> {
    Statement s(db_, std::string(kDeviceColumns) + "WHERE id = ?1");
    s.bind_id(1, device_id);
    if (!s.step()) return std::nullopt;
    return read_device(s);
  });
}

ModelResult<std::optional<AccountRow>> Model::account(std::int64_t account_id) {
  return guarded([&]() -> std::optional<AccountRow> {
    Statement s(db_, "SELECT id, user, domain FROM accounts WHERE id = ?1");
    s.bind(1, account_id);
    if (!s.step()) return std::nullopt;
    return AccountRow{s.integer(0), EmailAddress{s.text(1), s.text(2)}};
  });
}

ModelResult<std::vector<AccountRow>> Model::accounts() {
  return guarded([&] {
    std::vector<AccountRow> rows;
    Statement s(db_, "SELECT id, user, domain FROM accounts ORDER BY id");
    while (s.step()) rows.push_back(AccountRow{s.integer(0), EmailAddress{s.text(1), s.text(2)}});
    return rows;
  });
}

ModelResult<std::vector<DeviceRow>> Model::devices_of(std::int64_t account_id) {
  return guarded([&] {
    check_kept();
    if (auto kept = kept_devices_.find(account_id); kept != kept_devices_.end()) return kept->second;
    std::vector<DeviceRow> rows;
    Statement s(db_, std::string(kDeviceColumns) + "WHERE account_id = ?1 ORDER BY created, rowid");
    s.bind(1, account_id);
    while (s.step()) rows.push_back(read_device(s));
    if (kept_devices_.size() >= kMaxKeptAccounts) kept_devices_.clear();
    kept_devices_.emplace(account_id, rows);
    return rows;
  });
}

ModelResult<bool> Model::sign_out(std::uint64_t device_id) {
  return guarded([&] {
    Statement s(db_, "UPDATE devices SET signed_out = 1, token_digest = NULL WHERE id = ?1");
    s.bind_id(1, device_id).run();
    const bool changed = sqlite3_changes(db_) > 0;
    if (changed) kept_devices_.clear();
    return changed;
  });
}

// ---- grants --------------------------------------------------------------------------------

const std::vector<GrantRow>& Model::kept_grants_of(std::int64_t account_id) {
  check_kept();
  if (auto kept = kept_grants_.find(account_id); kept != kept_grants_.end()) return kept->second;
  std::vector<GrantRow> rows;
  Statement s(db_, "SELECT id, user, domain FROM grants WHERE account_id = ?1 ORDER BY id");
  s.bind(1, account_id);
  while (s.step()) {
    GrantRow row{s.id(0), std::nullopt};
    if (!s.is_null(1)) row.email = EmailAddress{s.text(1), s.text(2)};
    rows.push_back(std::move(row));
  }
  if (kept_grants_.size() >= kMaxKeptAccounts) kept_grants_.clear();
  return kept_grants_.emplace(account_id, std::move(rows)).first->second;
}

ModelResult<std::vector<GrantRow>> Model::grants_of(std::int64_t account_id) {
  return guarded([&] { return kept_grants_of(account_id); });
}

ModelResult<GrantChange> Model::add_grant(std::int64_t account_id, const std::optional<EmailAddress>& email) {
  return guarded([&] {
    Transaction tx(db_);
    Statement same(db_, email ? "SELECT 1 FROM grants WHERE account_id = ?1 AND user = ?2 COLLATE NOCASE "
                                "AND domain = ?3 COLLATE NOCASE"
                              : "SELECT 1 FROM grants WHERE account_id = ?1 AND user IS NULL");
    same.bind(1, account_id);
    if (email) same.bind(2, email->user).bind(3, email->domain);
    if (same.step()) return GrantChange::AlreadyThere;
    Statement count(db_, "SELECT count(*) FROM grants WHERE account_id = ?1");
    count.bind(1, account_id);
    count.step();
    if (static_cast<std::size_t>(count.integer(0)) >= limits_.grants) return GrantChange::TooMany;
    Statement insert(db_, "INSERT INTO grants (account_id, user, domain, created) VALUES (?1, ?2, ?3, ?4)");
    insert.bind(1, account_id).bind(4, now_seconds());
    if (email) {
      insert.bind(2, email->user).bind(3, email->domain);
    } else {
      insert.bind_null(2).bind_null(3);
    }
    insert.run();
    tx.commit();
    kept_grants_.erase(account_id);
    ++grants_generation_;
    return GrantChange::Added;
  });
}

ModelResult<bool> Model::revoke_grant(std::int64_t account_id, std::uint64_t grant_id) {
  return guarded([&] {
    Statement s(db_, "DELETE FROM grants WHERE account_id = ?1 AND id = ?2");
    s.bind(1, account_id).bind_id(2, grant_id).run();
    const bool removed = sqlite3_changes(db_) > 0;
    if (removed) {
      kept_grants_.erase(account_id);
      ++grants_generation_;
    }
    return removed;
  });
}

ModelResult<bool> Model::grants_access(std::int64_t granting, const EmailAddress& email) {
  return guarded([&] {
    // ASCII case aside (as SQLite's NOCASE compares), the address must match byte for byte.
    for (const GrantRow& grant : kept_grants_of(granting)) {
      if (grant.email && same_ascii_case_aside(grant.email->user, email.user) &&
          same_ascii_case_aside(grant.email->domain, email.domain)) {
        return true;
      }
    }
    return false;
  });
}

// ---- blocks ------------------------------------------------------------------------------------

ModelResult<BlockStore> Model::store_block(std::int64_t account_id, std::uint64_t device_id,
                                           const ServerRequest::UploadBlock& upload) {
  return guarded([&] {
    Transaction tx(db_);
    Statement totals(db_,
                     "SELECT count(*), coalesce(sum(length(content)), 0), "
                     "coalesce(sum(CASE WHEN block_id = ?2 THEN length(content) ELSE 0 END), 0), "
                     "coalesce(sum(block_id = ?2), 0) FROM blocks WHERE account_id = ?1");
    totals.bind(1, account_id).bind(2, static_cast<std::int64_t>(upload.block_id));
    totals.step();
    const auto blocks = static_cast<std::uint64_t>(totals.integer(0));
    const auto bytes = static_cast<std::uint64_t>(totals.integer(1));
    const auto replaced_bytes = static_cast<std::uint64_t>(totals.integer(2));
    const bool replacing = totals.integer(3) != 0;
    if ((!replacing && blocks >= limits_.blocks) ||
        bytes - replaced_bytes + upload.content.size() > limits_.stored_bytes) {
      return BlockStore::OverLimit;
    }
    Statement put(db_,
                  "INSERT OR REPLACE INTO blocks (account_id, block_id, content, reserved_model, upload_kind, "
                  "last_modified, device_id, uploaded) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    put.bind(1, account_id)
        .bind(2, static_cast<std::int64_t>(upload.block_id))
        .bind(3, ByteView(upload.content))
        .bind(4, static_cast<std::int64_t>(upload.reserved_model))
        .bind(5, static_cast<std::int64_t>(upload.upload_kind))
        .bind(6, format_rfc3339(upload.last_modified_date))
        .bind_id(7, device_id)
        .bind(8, now_seconds())
        .run();
    tx.commit();
    return BlockStore::Stored;
  });
}

ModelResult<void> Model::ack_block(std::int64_t account_id, std::uint64_t device_id,
                                   const ServerRequest::BlockAck& ack) {
  return guarded([&] {
    Statement s(db_,
                "INSERT OR REPLACE INTO block_acks (account_id, block_id, device_id, ack_kind, at) "
                "VALUES (?1, ?2, ?3, ?4, ?5)");
    s.bind(1, account_id)
        .bind(2, static_cast<std::int64_t>(ack.block_id))
        .bind_id(3, device_id)
        .bind(4, static_cast<std::int64_t>(ack.ack_kind))
        .bind(5, now_seconds())
        .run();
  });
}

ModelResult<std::optional<StoredBlock>> Model::block(std::int64_t account_id, std::uint32_t block_id) {
  return guarded([&]() -> std::optional<StoredBlock> {
    Statement s(db_,
                "SELECT reserved_model, last_modified, content FROM blocks WHERE account_id = ?1 AND block_id = ?2");
    s.bind(1, account_id).bind(2, static_cast<std::int64_t>(block_id));
    if (!s.step()) return std::nullopt;
    StoredBlock block;
    block.block_id = block_id;
    block.reserved_model = static_cast<std::uint16_t>(s.integer(0));
    block.last_modified_date = parse_rfc3339(s.text(1)).value_or(DateTime{});
    block.content = s.blob(2);
    return block;
  });
}

ModelResult<std::vector<std::uint64_t>> Model::block_acks(std::int64_t account_id, std::uint32_t block_id) {
  return guarded([&] {
    std::vector<std::uint64_t> ids;
    Statement s(db_, "SELECT device_id FROM block_acks WHERE account_id = ?1 AND block_id = ?2 ORDER BY at, device_id");
    s.bind(1, account_id).bind(2, static_cast<std::int64_t>(block_id));
    while (s.step()) ids.push_back(s.id(0));
    return ids;
  });
}

ModelResult<bool> relay_allowed(Model& model, const AccountRow& sender, std::int64_t target_account_id) {
  if (sender.id == target_account_id) return true;
  return model.grants_access(target_account_id, sender.email);
}

}  // namespace quorvel::server
