// A store in one SQLite file.
#include "store/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runlog/host_name.h"
#include "store/process_identity.h"
#include "store/record_columns.h"
#include "store/store_schema.h"
#include "store/store_texts.h"

namespace pkgflash::store {
namespace {

// How long one process waits for another's write to end before it gives up:
// far longer than any of the store's transactions takes.
constexpr int kBusyTimeoutMs = 30000;

// Evaluated by SQLite at the moment of each statement, not here: a UTC time such as
// 2024-01-02T03:04:05.678Z (%f gives seconds with milliseconds), fixed-width, so these texts sort
// in time order as plain strings.
constexpr const char* kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// Run on every open inside Prepare's transaction; IF NOT EXISTS makes a second run change nothing.
// A serial has a row only once it leaves the available state, so an absent row means available.
// The primary key (pool, value) is what keeps two reservations of one value apart, and the CHECK
// ties state 'used' to a product_record. The partial index on holder_host covers exactly the rows
// VoidOrphans looks up.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS store_version (
  version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pools (
  name TEXT PRIMARY KEY,
  first INTEGER NOT NULL,
  last INTEGER NOT NULL,
  created TEXT NOT NULL,
  CHECK (first >= 0 AND first <= last)
);
CREATE TABLE IF NOT EXISTS product_records (
  id INTEGER PRIMARY KEY,
  time TEXT NOT NULL,
  host TEXT NOT NULL,
  port TEXT NOT NULL,
  operator TEXT,
  package TEXT NOT NULL,
  package_sha256 TEXT NOT NULL,
  result TEXT NOT NULL,
  entries_programmed INTEGER NOT NULL,
  serials TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  station_count INTEGER,
  line TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS product_records_time ON product_records (time);
CREATE TABLE IF NOT EXISTS entry_records (
  id INTEGER PRIMARY KEY,
  time TEXT NOT NULL,
  host TEXT NOT NULL,
  port TEXT NOT NULL,
  operator TEXT,
  package TEXT NOT NULL,
  package_sha256 TEXT NOT NULL,
  entry INTEGER NOT NULL,
  target_id TEXT NOT NULL,
  description TEXT NOT NULL,
  size INTEGER NOT NULL,
  image_sha256 TEXT NOT NULL,
  serials TEXT NOT NULL,
  revision INTEGER,
  blocks INTEGER NOT NULL,
  resends INTEGER NOT NULL,
  checked INTEGER NOT NULL,
  result TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  line TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS entry_records_time ON entry_records (time);
CREATE TABLE IF NOT EXISTS serials (
  pool TEXT NOT NULL REFERENCES pools (name),
  value INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('reserved', 'used', 'void')),
  holder_host TEXT NOT NULL,
  holder_pid INTEGER NOT NULL,
  holder_process_start TEXT NOT NULL,
  holder_port TEXT NOT NULL,
  holder_backend_pid INTEGER,
  holder_backend_start TEXT,
  reserved_at TEXT NOT NULL,
  changed_at TEXT NOT NULL,
  product_record INTEGER REFERENCES product_records (id),
  PRIMARY KEY (pool, value),
  CHECK ((state = 'used') = (product_record IS NOT NULL))
);
CREATE INDEX IF NOT EXISTS serials_reserved ON serials (holder_host) WHERE state = 'reserved';
)sql";

// One prepared statement, finalized when it goes.
class Statement {
 public:
  // A failed prepare is not reported here: its code stays in code_, later Bind and Step calls do
  // nothing, ok() is false and words() gives the connection's message. The finalize in the
  // destructor is a no-op on the null statement a failed prepare leaves.
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    code_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement_, nullptr);
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return code_ == SQLITE_OK; }
  // Indices start at 1, as in the SQL's ?1. An empty optional binds SQL NULL; SQLITE_TRANSIENT
  // makes SQLite copy the text, so a temporary string may go right after. Once a bind fails, later
  // ones are skipped so the first failure's code is kept.
  Statement& Bind(int index, const std::optional<std::string>& text) {
    if (code_ != SQLITE_OK) return *this;
    code_ = text ? sqlite3_bind_text(statement_, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT)
                 : sqlite3_bind_null(statement_, index);
    return *this;
  }
  Statement& Bind(int index, std::int64_t value) {
    if (code_ != SQLITE_OK) return *this;
    code_ = sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  // True while a row is there; false at the end or on a failure (ok() tells).
  bool Step() {
    if (code_ != SQLITE_OK && code_ != SQLITE_ROW) return false;
    const int code = sqlite3_step(statement_);
    code_ = code == SQLITE_DONE ? SQLITE_OK : code;
    return code == SQLITE_ROW;
  }
  bool ok() const { return code_ == SQLITE_OK || code_ == SQLITE_ROW; }
  std::string words() const { return sqlite3_errmsg(db_); }
  // Column indices start at 0, unlike Bind's.
  std::int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
  bool Null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  // Valid until the next Step.
  std::string_view View(int column) const {
    // sqlite3_column_bytes is called after sqlite3_column_text so it gives the length of that
    // text; a NULL column gives an empty view.
    const unsigned char* text = sqlite3_column_text(statement_, column);
    return text ? std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                : std::string_view();
  }
  std::string Text(int column) const {
    const unsigned char* text = sqlite3_column_text(statement_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
  int code_ = SQLITE_OK;
};

// One connection shared by every method; mutex_ makes the methods take turns within this process,
// and BEGIN IMMEDIATE makes processes take turns. pid_ and start_ name this process as the holder
// a value must have to be marked used.
class SqliteStore final : public SerialStore {
 public:
  SqliteStore(sqlite3* db, std::string uri, std::string host)
      : db_(db), uri_(std::move(uri)), host_(std::move(host)), pid_(ThisProcessId()), start_(ProcessStart(pid_)) {}
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  Status Prepare() {
    if (sqlite3_busy_timeout(db_, kBusyTimeoutMs) != SQLITE_OK) return Failure("cannot set the busy time-out");
    // Write-ahead: readers never wait for a writer; FULL: a committed
    // transaction survives a power loss.
    if (Status status = Exec("PRAGMA journal_mode = WAL", "cannot open the store"); !status) return status;
    if (Status status = Exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON", "cannot open the store"); !status) {
      return status;
    }
    if (Status status = Begin("cannot make the store's tables"); !status) return status;
    if (Status status = Exec(kSchema, "cannot make the store's tables"); !status) return Rollback(status);
    std::optional<std::int64_t> found;
    {
      // max() over an empty table still yields one row, holding NULL, so Step fails only on an
      // error.
      Statement version(db_, "SELECT max(version) FROM store_version");
      if (!version.Step() && !version.ok()) return Rollback(Failure("cannot read the store's version", version));
      if (!version.Null(0)) found = version.Int(0);
    }
    // A new store gets kStoreVersion; a store of that version or an earlier one is taken as it is,
    // and only a later one is refused.
    if (!found) {
      if (Status status = Exec("INSERT INTO store_version (version) VALUES (" + std::to_string(kStoreVersion) + ")",
                               "cannot make the store's tables");
          !status) {
        return Rollback(status);
      }
    } else if (*found > kStoreVersion) {
      return Rollback(Error(ErrorKind::Log,
                            "the store's tables are of version " + std::to_string(*found) +
                                ", made by a later pkgflash; this one knows version " + std::to_string(kStoreVersion),
                            MaskedUriOf()));
    }
    return Commit("cannot make the store's tables");
  }

  // last is capped so the values fit the signed 64-bit columns; the casts below rely on that. The
  // existence check inside the same transaction gives a usage error instead of the primary key's
  // failure.
  Status CreatePool(const std::string& name, std::uint64_t first, std::uint64_t last) override {
    std::lock_guard lock(mutex_);
    if (name.empty() || first > last || last > kLargestSerial) {
      return Error(ErrorKind::Usage, "a pool needs a name and a first value not above its last (at most " +
                                         std::to_string(kLargestSerial) + ")");
    }
    const std::string doing = "cannot make pool " + name;
    if (Status status = Begin(doing); !status) return status;
    Statement exists(db_, "SELECT 1 FROM pools WHERE name = ?1");
    exists.Bind(1, name);
    if (exists.Step()) return Rollback(Error(ErrorKind::Usage, "pool " + name + " exists already", MaskedUriOf()));
    if (!exists.ok()) return Rollback(Failure(doing, exists));
    Statement insert(db_, std::string("INSERT INTO pools (name, first, last, created) VALUES (?1, ?2, ?3, ") + kNow + ")");
    insert.Bind(1, name).Bind(2, static_cast<std::int64_t>(first)).Bind(3, static_cast<std::int64_t>(last)).Step();
    if (!insert.ok()) return Rollback(Failure(doing, insert));
    return Commit(doing);
  }

  Expected<std::vector<PoolCounts>> Pools(const std::optional<std::string>& pool) override {
    std::lock_guard lock(mutex_);
    // The LEFT JOIN keeps a pool with no serial rows, where the sums are NULL (hence coalesce) and
    // count(s.value) is 0. count counts every row (reserved, used or void), so available is the
    // range's size minus it: first 100, last 199, with 3 used, 1 void and 1 reserved, gives 100 -
    // 5 = 95.
    Statement select(db_, std::string("SELECT p.name, p.first, p.last, "
                                      "coalesce(sum(s.state = 'used'), 0), coalesce(sum(s.state = 'void'), 0), "
                                      "count(s.value) FROM pools p LEFT JOIN serials s ON s.pool = p.name ") +
                              (pool ? "WHERE p.name = ?1 " : "") + "GROUP BY p.name ORDER BY p.name");
    if (pool) select.Bind(1, *pool);
    std::vector<PoolCounts> pools;
    while (select.Step()) {
      PoolCounts counts;
      counts.pool = select.Text(0);
      counts.first = static_cast<std::uint64_t>(select.Int(1));
      counts.last = static_cast<std::uint64_t>(select.Int(2));
      counts.used = static_cast<std::uint64_t>(select.Int(3));
      counts.voided = static_cast<std::uint64_t>(select.Int(4));
      counts.available = counts.last - counts.first + 1 - static_cast<std::uint64_t>(select.Int(5));
      pools.push_back(counts);
    }
    if (!select.ok()) return Failure("cannot read the pools", select);
    // Only a named pool that is missing is an error; with no name, a store without pools gives an
    // empty list.
    if (pool && pools.empty()) return NoPool(*pool);
    return pools;
  }

  // The range is checked first, so a value outside the pool is a usage error rather than reported
  // as available; inside it, a value with no row returns Available with no holder.
  Expected<SerialStatus> Serial(const std::string& pool, std::uint64_t value) override {
    std::lock_guard lock(mutex_);
    const std::string doing = "cannot read serial " + std::to_string(value) + " of pool " + pool;
    Statement range(db_, "SELECT first, last FROM pools WHERE name = ?1");
    range.Bind(1, pool);
    if (!range.Step()) return range.ok() ? Expected<SerialStatus>(NoPool(pool)) : Failure(doing, range);
    if (value < static_cast<std::uint64_t>(range.Int(0)) || value > static_cast<std::uint64_t>(range.Int(1))) {
      // Text reads the integer columns as their decimal text.
      return Error(ErrorKind::Usage,
                   "pool " + pool + " holds " + range.Text(0) + " to " + range.Text(1) + ", not " + std::to_string(value),
                   MaskedUriOf());
    }
    Statement select(db_,
                     "SELECT s.state, s.holder_host, s.holder_pid, s.holder_process_start, s.holder_port, r.line "
                     "FROM serials s LEFT JOIN product_records r ON r.id = s.product_record "
                     "WHERE s.pool = ?1 AND s.value = ?2");
    select.Bind(1, pool).Bind(2, static_cast<std::int64_t>(value));
    SerialStatus status;
    if (select.Step()) {
      status.state = StateFromText(select.Text(0));
      status.holder = Holder{select.Text(1), select.Int(2), select.Text(3), select.Text(4)};
      if (!select.Null(5)) status.product_record = select.Text(5);
    } else if (!select.ok()) {
      return Failure(doing, select);
    }
    return status;
  }

  // Each pool in turn takes its lowest value with no row: first itself if free, else one above the
  // lowest row whose successor is missing. Rows 100, 101 and 103 with first 100 give 102; rows
  // 100..199 with last 199 give 200, which is past last, so the pool is exhausted. All pools share
  // one immediate transaction, and any failure rolls back every value taken so far. A pool named
  // twice gets two successive values, since the second select sees the first insert.
  Expected<std::vector<Reservation>> Reserve(const std::vector<std::string>& pools, const Holder& holder) override {
    std::lock_guard lock(mutex_);
    const std::string doing = "cannot reserve serial numbers";
    if (Status status = Begin(doing); !status) return status.error();
    std::vector<Reservation> reservations;
    for (const std::string& pool : pools) {
      Statement next(db_,
                     "SELECT p.first, p.last, CASE WHEN NOT EXISTS "
                     "(SELECT 1 FROM serials WHERE pool = p.name AND value = p.first) THEN p.first ELSE "
                     "(SELECT s.value + 1 FROM serials s WHERE s.pool = p.name AND s.value >= p.first AND NOT EXISTS "
                     "(SELECT 1 FROM serials t WHERE t.pool = s.pool AND t.value = s.value + 1) "
                     "ORDER BY s.value LIMIT 1) END FROM pools p WHERE p.name = ?1");
      next.Bind(1, pool);
      if (!next.Step()) return Rollback(next.ok() ? NoPool(pool) : Failure(doing + " from pool " + pool, next)).error();
      const std::int64_t value = next.Int(2);
      if (value > next.Int(1)) return Rollback(Exhausted(pool, next.Text(0), next.Text(1))).error();
      Statement insert(db_, std::string("INSERT INTO serials (pool, value, state, holder_host, holder_pid, "
                                        "holder_process_start, holder_port, reserved_at, changed_at) "
                                        "VALUES (?1, ?2, 'reserved', ?3, ?4, ?5, ?6, ") +
                                kNow + ", " + kNow + ")");
      insert.Bind(1, pool).Bind(2, value).Bind(3, holder.host).Bind(4, holder.pid).Bind(5, holder.process_start);
      insert.Bind(6, holder.port).Step();
      if (!insert.ok()) return Rollback(Failure(doing + " from pool " + pool, insert)).error();
      reservations.push_back({pool, static_cast<std::uint64_t>(value)});
    }
    // A failed commit has already been rolled back, so no value stays reserved.
    if (Status status = Commit(doing); !status) return status.error();
    return reservations;
  }

  // Deleting the row makes the value available again, and Reserve's search for the lowest free
  // value can give it out next.
  Status Release(const std::vector<Reservation>& reservations) override {
    return Change(reservations, "DELETE FROM serials WHERE pool = ?1 AND value = ?2 AND state = 'reserved'",
                  "cannot give back");
  }

  // The row stays with state void, so Reserve's search treats the value as taken from then on.
  Status Void(const std::vector<Reservation>& reservations) override {
    return Change(reservations,
                  std::string("UPDATE serials SET state = 'void', changed_at = ") + kNow +
                      " WHERE pool = ?1 AND value = ?2 AND state = 'reserved'",
                  "cannot void");
  }

  // Only this host's reservations are checked, since a process's start can be looked up only on
  // the machine it runs on. A holder counts as gone when its pid's start differs from the one
  // kept; this process's own reservations match pid_ and start_ and stay. All rows are read first
  // and voided afterwards, in one transaction; the count returned is the number voided.
  Expected<std::size_t> VoidOrphans() override {
    std::lock_guard lock(mutex_);
    const std::string doing = "cannot void the reservations of processes that are gone";
    if (Status status = Begin(doing); !status) return status.error();
    Statement select(db_, "SELECT pool, value, holder_pid, holder_process_start FROM serials "
                          "WHERE state = 'reserved' AND holder_host = ?1");
    select.Bind(1, host_);
    std::vector<Reservation> orphans;
    while (select.Step()) {
      // A pid no process has, or one a later process got: the holder is gone.
      if (ProcessStart(select.Int(2)) != select.Text(3)) {
        orphans.push_back({select.Text(0), static_cast<std::uint64_t>(select.Int(1))});
      }
    }
    if (!select.ok()) return Rollback(Failure(doing, select)).error();
    for (const Reservation& orphan : orphans) {
      Statement update(db_, std::string("UPDATE serials SET state = 'void', changed_at = ") + kNow +
                                " WHERE pool = ?1 AND value = ?2 AND state = 'reserved'");
      update.Bind(1, orphan.pool).Bind(2, static_cast<std::int64_t>(orphan.value)).Step();
      if (!update.ok()) return Rollback(Failure(doing, update)).error();
    }
    if (Status status = Commit(doing); !status) return status.error();
    return orphans.size();
  }

  // A single insert that SQLite commits by itself, so no explicit transaction is opened; values
  // bind at i + 1 in the order of row.columns.
  Status Append(const runlog::EntryRecord& record) override {
    std::lock_guard lock(mutex_);
    const RecordRow row = RowOf(record);
    Statement insert(db_, InsertStatement("entry_records", row, "?"));
    for (std::size_t i = 0; i < row.values.size(); ++i) insert.Bind(static_cast<int>(i + 1), row.values[i]);
    insert.Step();
    if (!insert.ok()) return Failure("cannot keep an entry record", insert);
    return {};
  }

  // The record and the marking of its serials share one transaction, so neither is kept without
  // the other.
  Status Append(const runlog::ProductRecord& record) override {
    std::lock_guard lock(mutex_);
    const std::string doing = "cannot keep a product record";
    if (Status status = Begin(doing); !status) return status;
    const RecordRow row = RowOf(record);
    Statement insert(db_, InsertStatement("product_records", row, "?"));
    for (std::size_t i = 0; i < row.values.size(); ++i) insert.Bind(static_cast<int>(i + 1), row.values[i]);
    insert.Step();
    if (!insert.ok()) return Rollback(Failure(doing, insert));
    if (record.result == runlog::Result::kProgrammed) {
      // The id of the row just inserted, since id is the table's INTEGER PRIMARY KEY; it is
      // written into each serial used.
      const std::int64_t id = sqlite3_last_insert_rowid(db_);
      for (const auto& [pool, value] : record.serials) {
        Statement use(db_, std::string("UPDATE serials SET state = 'used', product_record = ?1, changed_at = ") + kNow +
                               " WHERE pool = ?2 AND value = ?3 AND state = 'reserved' AND holder_host = ?4 "
                               "AND holder_pid = ?5 AND holder_process_start = ?6");
        use.Bind(1, id).Bind(2, pool).Bind(3, static_cast<std::int64_t>(value)).Bind(4, host_).Bind(5, pid_);
        use.Bind(6, start_).Step();
        if (!use.ok()) return Rollback(Failure(doing, use));
        // The update changes no row when the value was released, voided, never reserved, or
        // reserved by another host, pid or process start; then the record is rolled back too and
        // the product counts as not programmed.
        if (sqlite3_changes(db_) != 1) {
          return Rollback(Error(ErrorKind::Log,
                                doing + ": serial " + std::to_string(value) + " of pool " + pool +
                                    " is not reserved by this process, so it cannot be marked used; nothing was kept",
                                MaskedUriOf()));
        }
      }
    }
    return Commit(doing);
  }

  // The mutex stays held while take runs, so take must not call this store's methods. Each line is
  // a view into SQLite's row, valid only until the next Step, so take must copy what it keeps.
  // Column 0 holds the time the statement orders by; kind, id and line follow.
  Status ForEachRecordLine(const std::function<Status(const StoredRecordLine&)>& take) override {
    std::lock_guard lock(mutex_);
    // One statement reads one snapshot of the file, a row at a time.
    Statement select(db_, kRecordLinesInOrder);
    while (select.Step()) {
      if (Status taken = take(StoredRecordLine{RecordTableOf(select.Int(1)), select.Int(2), select.View(3)}); !taken) {
        return taken;
      }
    }
    if (!select.ok()) return Failure("cannot read the records", select);
    return {};
  }

 private:
  // StoreFailure with nothing done and no words yields just the masked URI as its context, which
  // every other error here uses as well.
  std::string MaskedUriOf() const { return StoreFailure(uri_, "", "").context; }
  Error Failure(const std::string& doing) const { return StoreFailure(uri_, doing, sqlite3_errmsg(db_)); }
  Error Failure(const std::string& doing, const Statement& statement) const {
    return StoreFailure(uri_, doing, statement.words());
  }
  Error NoPool(const std::string& pool) const {
    Error error(ErrorKind::Usage, "no pool " + pool + " in the store", MaskedUriOf());
    error.hint = "make it with: pkgflash serials create --store STORE --pool " + pool + " --first N --last M";
    return error;
  }
  Error Exhausted(const std::string& pool, const std::string& first, const std::string& last) const {
    return Error(ErrorKind::Log,
                 "pool " + pool + " is exhausted: every serial from " + first + " to " + last + " is taken",
                 MaskedUriOf());
  }

  Status Exec(const std::string& sql, const std::string& doing) {
    char* words = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &words) != SQLITE_OK) {
      Error error = StoreFailure(uri_, doing, words ? words : sqlite3_errmsg(db_));
      sqlite3_free(words);
      return error;
    }
    return {};
  }
  // A write transaction that holds the file's write lock from its start, so
  // that it never meets another process's write half-way.
  Status Begin(const std::string& doing) { return Exec("BEGIN IMMEDIATE", doing); }
  // A COMMIT that fails, for example on a busy lock, can leave the transaction open, so it is
  // rolled back before the failure is returned.
  Status Commit(const std::string& doing) {
    if (Status status = Exec("COMMIT", doing); !status) return Rollback(status);
    return {};
  }
  // Rolls back only while a transaction is open (autocommit 0), since SQLite may already have
  // ended it after an error. The rollback's own result is ignored, and the given failure is passed
  // through so callers can write return Rollback(...).
  Status Rollback(Status failure) {
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return failure;
  }

  // Each reservation must change exactly one row still in state reserved; otherwise everything
  // done so far is rolled back. An empty list commits an empty transaction.
  Status Change(const std::vector<Reservation>& reservations, const std::string& sql, const std::string& verb) {
    std::lock_guard lock(mutex_);
    const std::string doing = verb + " reserved serial numbers";
    if (Status status = Begin(doing); !status) return status;
    for (const Reservation& reservation : reservations) {
      Statement change(db_, sql);
      change.Bind(1, reservation.pool).Bind(2, static_cast<std::int64_t>(reservation.value)).Step();
      if (!change.ok()) return Rollback(Failure(doing, change));
      if (sqlite3_changes(db_) != 1) {
        return Rollback(Error(ErrorKind::Log,
                              verb + " serial " + std::to_string(reservation.value) + " of pool " + reservation.pool +
                                  ": it is not reserved",
                              MaskedUriOf()));
      }
    }
    return Commit(doing);
  }

  sqlite3* db_;
  std::string uri_;
  // The holder host VoidOrphans checks and the host a serial must be reserved by to be marked
  // used.
  std::string host_;
  std::int64_t pid_;
  std::string start_;
  std::mutex mutex_;
};

}  // namespace

// FULLMUTEX lets SQLite serialize calls on the connection from several threads. On a failed open
// SQLite can still hand back a handle, which carries the message and must be closed. Once the
// store is made it owns db, so a failure in Prepare or VoidOrphans closes it when the store is
// destroyed. Voiding orphans at open frees nothing: values held by dead processes on this host
// become void, never available.
Expected<std::unique_ptr<SerialStore>> OpenSqliteStore(const std::string& path, const std::string& uri) {
  if (path.empty()) return StoreFailure(uri, "cannot open the store", "no file named after sqlite:");
  auto host = runlog::HostName();
  if (!host) return host.error();
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
  if (code != SQLITE_OK) {
    const std::string words = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_close_v2(db);
    return StoreFailure(uri, "cannot open the store", words);
  }
  auto store = std::make_unique<SqliteStore>(db, uri, *host);
  if (Status status = store->Prepare(); !status) return status.error();
  if (auto voided = store->VoidOrphans(); !voided) return voided.error();
  return std::unique_ptr<SerialStore>(std::move(store));
}

}  // namespace pkgflash::store
