#pragma once
// What the server keeps, in one SQLite database file: accounts, their devices
// with the digests of their tokens, pending sign-in codes (as digests),
// access grants, and the latest upload of each block of an account with the
// devices' acknowledgements.
//
// Every change is committed (WAL, synchronous=FULL) before its method
// returns, so an answer sent after it survives a crash of the process or the
// machine; within a group (begin_group), when the group is committed. One
// Model is used from one thread at a time; other connections (the server's
// writer, the admin subcommands) may use the same file at once. The grants
// and device rows of an account are kept in memory once read, for as long
// as no other connection changes the file.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "encoding/compact.hpp"
#include "protocol/ws_message.hpp"
#include "server/limits.hpp"

namespace quorvel::server {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// A database operation that failed (disk full, I/O error, a damaged file):
// the environment's fault, reported with SQLite's text.
struct ModelError {
  std::string message;
};

template <class T>
using ModelResult = std::expected<T, ModelError>;

struct AccountRow {
  std::int64_t id = 0;
  EmailAddress email;
};

struct DeviceRow {
  std::uint64_t id = 0;
  std::int64_t account_id = 0;
  DeviceDescriptor descriptor;
  std::string fingerprint;
  bool signed_out = false;
};

struct GrantRow {
  std::uint64_t id = 0;
  std::optional<EmailAddress> email;
};

struct StoredBlock {
  std::uint32_t block_id = 0;
  std::uint16_t reserved_model = 0;
  DateTime last_modified_date;
  Bytes content;
};

// Why a submitted code gives no token.
enum class CodeRefusal : std::uint8_t {
  NoCode = 0,         // none was requested, or it was used up
  Expired = 1,        // older than its lifetime (it is deleted)
  Wrong = 2,          // another number (one try used; the last try deletes it)
  TooManyDevices = 3, // the account has its most devices
  TooManyWrong = 4,   // the address has had its wrong codes for the hour: not even looked at
};

// Why no code is mailed.
enum class CodeMailRefusal : std::uint8_t {
  Pending = 0,       // the last mail is less than a minute old and its code still works
  TooSoon = 1,       // the last mail is less than a minute old, and its code was spent by wrong tries
  TooManyMails = 2,  // the address has had its mails for the hour
  TooManyWrong = 3,  // the address has had its wrong codes for the hour
};

// What a sweep removed.
struct Swept {
  std::size_t codes = 0;
  std::size_t limits = 0;
};

struct NewDevice {
  std::uint64_t device_id = 0;
  std::int64_t account_id = 0;
  Bytes token;  // handed to the client once, never stored
};

// What one account may keep; the defaults are the server's bounds, and tests
// give smaller ones so as to reach them quickly.
struct ModelLimits {
  std::size_t grants = kMaxGrantsPerAccount;
  std::size_t devices = kMaxDevicesPerAccount;
  std::size_t blocks = kMaxBlocksPerAccount;
  std::uint64_t stored_bytes = kMaxStoredBytesPerAccount;
};

enum class GrantChange : std::uint8_t { Added = 0, AlreadyThere = 1, TooMany = 2 };

enum class BlockStore : std::uint8_t { Stored = 0, OverLimit = 1 };

class Model {
 public:
  // Opens (creating when missing, mode 0600) the database at `path` and brings
  // its tables up to date.
  // `code_key` is the secret the codes are digested with; empty, a random
  // key of this process serves (enough for the admin commands and tests).
  static ModelResult<Model> open(const std::string& path, Clock clock, ModelLimits limits = {}, Bytes code_key = {});

  Model(Model&& other) noexcept;
  Model& operator=(Model&& other) noexcept;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model();

  // One transaction for the changes of several methods, committed with
  // one sync: within it each method's own transaction is a savepoint, so a
  // method that fails undoes only its own changes.
  ModelResult<void> begin_group();
  ModelResult<void> commit_group();
  void rollback_group();
  // Whether a transaction is open (SQLite may roll one back by itself, on a
  // full disk or an I/O error).
  bool in_group() const;
  // Forgets the rows kept in memory (they may hold changes that were not kept).
  void forget_kept();

  // ---- sign-in codes

  // The addresses here are canonical (server/address.hpp); the limits of an
  // address hold across codes, remote addresses and restarts.

  // A fresh code for `email`, replacing an older one, counted as one of the
  // address's mails; or why none may be mailed now.
  ModelResult<std::expected<std::uint32_t, CodeMailRefusal>> request_code(const EmailAddress& email);
  // Forgets the code of `email` and gives its mail back to the address's
  // count (its mail could not be sent).
  ModelResult<void> drop_code(const EmailAddress& email);
  // Checks `code` unless the address has had its wrong codes for the hour;
  // when right, creates the account if new and a device with a fresh token,
  // all in one transaction, and uses the code up.
  ModelResult<std::expected<NewDevice, CodeRefusal>> submit_code(const EmailAddress& email, std::uint32_t code,
                                                                  const DeviceDescriptor& descriptor,
                                                                  const std::string& fingerprint);

  // Removes the codes past their lifetime and the limits of addresses past
  // their hour.
  ModelResult<Swept> sweep();

  // ---- accounts and devices

  // The device whose token this is, unless it is unknown or signed out.
  ModelResult<std::optional<DeviceRow>> device_for_token(ByteView token);
  ModelResult<std::optional<DeviceRow>> device(std::uint64_t device_id);
  ModelResult<std::optional<AccountRow>> account(std::int64_t account_id);
  ModelResult<std::vector<AccountRow>> accounts();
  ModelResult<std::vector<DeviceRow>> devices_of(std::int64_t account_id);
  // Signs the device out: its token stops working. False for an unknown device.
  ModelResult<bool> sign_out(std::uint64_t device_id);

  // ---- access grants

  ModelResult<std::vector<GrantRow>> grants_of(std::int64_t account_id);
  // A grant with the same address (or a second one without) is not added twice.
  ModelResult<GrantChange> add_grant(std::int64_t account_id, const std::optional<EmailAddress>& email);
  // False when the account has no grant of that id.
  ModelResult<bool> revoke_grant(std::int64_t account_id, std::uint64_t grant_id);
  // Whether `granting` has a grant naming `email` (compared without case).
  ModelResult<bool> grants_access(std::int64_t granting, const EmailAddress& email);
  // Counts the changes to any account's grants, so that an answer of
  // grants_access may be kept in memory until the next one.
  std::uint64_t grants_generation() const { return grants_generation_; }

  // ---- blocks

  ModelResult<BlockStore> store_block(std::int64_t account_id, std::uint64_t device_id,
                                      const ServerRequest::UploadBlock& upload);
  ModelResult<void> ack_block(std::int64_t account_id, std::uint64_t device_id, const ServerRequest::BlockAck& ack);
  ModelResult<std::optional<StoredBlock>> block(std::int64_t account_id, std::uint32_t block_id);
  // Device ids that acknowledged the block (for the admin listing and tests).
  ModelResult<std::vector<std::uint64_t>> block_acks(std::int64_t account_id, std::uint32_t block_id);

 private:
  Model(sqlite3* db, Clock clock, ModelLimits limits, Bytes code_key)
      : db_(db), clock_(std::move(clock)), limits_(limits), code_key_(std::move(code_key)) {}
  std::int64_t now_seconds() const;
  // Forgets the kept rows when another connection has changed the file.
  void check_kept();
  // The account's grants, read once; throws on a database error.
  const std::vector<GrantRow>& kept_grants_of(std::int64_t account_id);

  sqlite3* db_ = nullptr;
  Clock clock_;
  ModelLimits limits_;
  Bytes code_key_;
  std::uint64_t grants_generation_ = 0;
  // SQLite's count of other connections' commits when the rows were kept.
  std::int64_t data_version_ = -1;
  std::unordered_map<std::int64_t, std::vector<GrantRow>> kept_grants_;
  std::unordered_map<std::int64_t, std::vector<DeviceRow>> kept_devices_;
};

// Whether a relayed message from a device of `sender` may reach a device of
// `target`: the same account, or a target account that has granted access to
// the sender account's address.
ModelResult<bool> relay_allowed(Model& model, const AccountRow& sender, std::int64_t target_account_id);

}  // namespace quorvel::server
