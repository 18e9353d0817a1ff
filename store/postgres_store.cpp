// A store on a PostgreSQL server, through libpq.
#include "store/postgres_store.h"

#include <libpq-fe.h>

#include <cstring>
#include <memory>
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

// Many stations reserving at once meet each other's values; each meeting
// costs one more try, and far fewer than this many stations share a store.
constexpr int kReserveTries = 1000;

// Held while the tables are made, so that two stations opening a new store
// at once do not make them twice.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7079114652815512097)";

// The schema is one text with several statements, so it must go through Exec with no parameters.
// Every statement is IF NOT EXISTS, so running it again on a made store changes nothing. A serials
// row exists only for a value taken from a pool, only 'used' rows carry a product_record, and the
// holder_backend_* columns name the server session that reserved it.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS store_version (
  version integer NOT NULL
);
CREATE TABLE IF NOT EXISTS pools (
  name text PRIMARY KEY,
  first bigint NOT NULL,
  last bigint NOT NULL,
  created timestamptz NOT NULL DEFAULT now(),
  CHECK (first >= 0 AND first <= last)
);
CREATE TABLE IF NOT EXISTS product_records (
  id bigserial PRIMARY KEY,
  time timestamptz NOT NULL,
  host text NOT NULL,
  port text NOT NULL,
  operator text,
  package text NOT NULL,
  package_sha256 text NOT NULL,
  result text NOT NULL,
  entries_programmed integer NOT NULL,
  serials jsonb NOT NULL,
  duration_ms bigint NOT NULL,
  station_count bigint,
  line text NOT NULL
);
CREATE INDEX IF NOT EXISTS product_records_time ON product_records (time);
CREATE TABLE IF NOT EXISTS entry_records (
  id bigserial PRIMARY KEY,
  time timestamptz NOT NULL,
  host text NOT NULL,
  port text NOT NULL,
  operator text,
  package text NOT NULL,
  package_sha256 text NOT NULL,
  entry integer NOT NULL,
  target_id text NOT NULL,
  description text NOT NULL,
  size bigint NOT NULL,
  image_sha256 text NOT NULL,
  serials jsonb NOT NULL,
  revision integer,
  blocks bigint NOT NULL,
  resends bigint NOT NULL,
  checked boolean NOT NULL,
  result text NOT NULL,
  duration_ms bigint NOT NULL,
  line text NOT NULL
);
CREATE INDEX IF NOT EXISTS entry_records_time ON entry_records (time);
CREATE TABLE IF NOT EXISTS serials (
  pool text NOT NULL REFERENCES pools (name),
  value bigint NOT NULL,
  state text NOT NULL CHECK (state IN ('reserved', 'used', 'void')),
  holder_host text NOT NULL,
  holder_pid bigint NOT NULL,
  holder_process_start text NOT NULL,
  holder_port text NOT NULL,
  holder_backend_pid integer,
  holder_backend_start timestamptz,
  reserved_at timestamptz NOT NULL DEFAULT now(),
  changed_at timestamptz NOT NULL DEFAULT now(),
  product_record bigint REFERENCES product_records (id),
  PRIMARY KEY (pool, value),
  CHECK ((state = 'used') = (product_record IS NOT NULL))
);
CREATE INDEX IF NOT EXISTS serials_reserved ON serials (holder_backend_pid) WHERE state = 'reserved';
)sql";

using Params = std::vector<std::optional<std::string>>;

// One result, cleared when it goes.
class Result {
 public:
  // Owns the PGresult from here on; a moved-from Result holds null, so only one destructor clears
  // the result.
  explicit Result(PGresult* result) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  // Both a command without rows and a query with rows count as success; any other status does not.
  bool ok() const {
    const ExecStatusType status = PQresultStatus(result_);
    return result_ && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
  }
  // The SQLSTATE of a failure ("23505": a unique violation), or empty.
  std::string state() const {
    const char* code = result_ ? PQresultErrorField(result_, PG_DIAG_SQLSTATE) : nullptr;
    return code ? code : "";
  }
  int rows() const { return PQntuples(result_); }
  bool Null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
  std::string Text(int row, int column) const { return PQgetvalue(result_, row, column); }
  // Parses the text form with std::stoll, which throws on the empty text of a NULL, so columns
  // that may be NULL are checked with Null first. The changed method returns the affected-row
  // count as text, which callers compare with "1".
  std::int64_t Int(int row, int column) const { return std::stoll(Text(row, column)); }
  std::string changed() const { return PQcmdTuples(result_); }
  PGresult* get() const { return result_; }

 private:
  PGresult* result_;
};

// Keeps one libpq connection for the life of the store and runs every public call under mutex_,
// because a connection holds one transaction and one query at a time. Reservations are tied to
// this connection's server session, and Append and VoidOrphans use that tie.
class PostgresStore final : public SerialStore {
 public:
  // Takes ownership of an open connection. pid_ and start_ are read once here, and Append later
  // requires them to match the holder of every serial it marks used.
  PostgresStore(PGconn* connection, std::string uri, std::string host)
      : connection_(connection), uri_(std::move(uri)), host_(std::move(host)), pid_(ThisProcessId()),
        start_(ProcessStart(pid_)) {}
  ~PostgresStore() override { PQfinish(connection_); }

  // Makes or checks the tables in one transaction under the advisory lock, and the server drops
  // that lock at COMMIT or ROLLBACK. A store with no version row gets kStoreVersion. A store with
  // a higher version is refused, and a store with a lower or equal version is left as it is.
  Status Prepare() {
    const std::string doing = "cannot make the store's tables";
    // The server's notices ("relation exists, skipping") are not for a person.
    if (Result quiet = Exec("SET client_min_messages = warning"); !quiet.ok()) return Failure(doing);
    if (Status status = Run("BEGIN", doing); !status) return status;
    if (Status status = Run(kSchemaLock, doing); !status) return Rollback(status);
    if (Status status = Run(kSchema, doing); !status) return Rollback(status);
    Result version = Exec("SELECT max(version) FROM store_version");
    if (!version.ok()) return Rollback(Failure("cannot read the store's version"));
    // max over an empty table yields one NULL row, which marks tables that were only now made.
    if (version.Null(0, 0)) {
      if (Status status = Run("INSERT INTO store_version (version) VALUES (" + std::to_string(kStoreVersion) + ")", doing);
          !status) {
        return Rollback(status);
      }
    } else if (version.Int(0, 0) > kStoreVersion) {
      return Rollback(Error(ErrorKind::Log,
                            "the store's tables are of version " + version.Text(0, 0) +
                                ", made by a later pkgflash; this one knows version " + std::to_string(kStoreVersion),
                            MaskedUriOf()));
    }
    return Run("COMMIT", doing);
  }

  Status CreatePool(const std::string& name, std::uint64_t first, std::uint64_t last) override {
    std::lock_guard lock(mutex_);
    // These cases are refused before any SQL runs: an empty name, first above last, or last above
    // kLargestSerial. For example, first 10 and last 9 is a usage error.
    if (name.empty() || first > last || last > kLargestSerial) {
      return Error(ErrorKind::Usage, "a pool needs a name and a first value not above its last (at most " +
                                         std::to_string(kLargestSerial) + ")");
    }
    Result insert = Exec("INSERT INTO pools (name, first, last) VALUES ($1, $2, $3)",
                         {name, std::to_string(first), std::to_string(last)});
    if (!insert.ok()) {
      // 23505 is a unique violation on the pools primary key, so a name that is already taken
      // becomes a usage error, not a store failure.
      if (insert.state() == "23505") return Error(ErrorKind::Usage, "pool " + name + " exists already", MaskedUriOf());
      return Failure("cannot make pool " + name);
    }
    return {};
  }

  // With a name, only that pool is listed, and an empty result becomes NoPool. Without a name,
  // every pool is listed in name order, and an empty store gives an empty list.
  Expected<std::vector<PoolCounts>> Pools(const std::optional<std::string>& pool) override {
    std::lock_guard lock(mutex_);
    Result select = Exec(std::string("SELECT p.name, p.first, p.last, count(*) FILTER (WHERE s.state = 'used'), "
                                     "count(*) FILTER (WHERE s.state = 'void'), count(s.value) "
                                     "FROM pools p LEFT JOIN serials s ON s.pool = p.name ") +
                             (pool ? "WHERE p.name = $1 " : "") + "GROUP BY p.name ORDER BY p.name",
                         pool ? Params{*pool} : Params{});
    if (!select.ok()) return Failure("cannot read the pools");
    std::vector<PoolCounts> pools;
    for (int row = 0; row < select.rows(); ++row) {
      PoolCounts counts;
      counts.pool = select.Text(row, 0);
      counts.first = static_cast<std::uint64_t>(select.Int(row, 1));
      counts.last = static_cast<std::uint64_t>(select.Int(row, 2));
      counts.used = static_cast<std::uint64_t>(select.Int(row, 3));
      counts.voided = static_cast<std::uint64_t>(select.Int(row, 4));
      // count(s.value) counts every serial row of the pool in any state, so reserved values are
      // not available either. For first 100, last 199 and 3 rows, available is 100 - 3 = 97. A
      // pool with no rows still appears through the LEFT JOIN, with a count of 0.
      counts.available = counts.last - counts.first + 1 - static_cast<std::uint64_t>(select.Int(row, 5));
      pools.push_back(counts);
    }
    if (pool && pools.empty()) return NoPool(*pool);
    return pools;
  }

  // Checks the value against the pool's range before looking it up. A value in range with no
  // serial row comes back as a default SerialStatus. A used value also carries the JSON line of
  // its product record.
  Expected<SerialStatus> Serial(const std::string& pool, std::uint64_t value) override {
    std::lock_guard lock(mutex_);
    const std::string doing = "cannot read serial " + std::to_string(value) + " of pool " + pool;
    Result range = Exec("SELECT first, last FROM pools WHERE name = $1", {pool});
    if (!range.ok()) return Failure(doing);
    if (range.rows() == 0) return NoPool(pool);
    if (value < static_cast<std::uint64_t>(range.Int(0, 0)) || value > static_cast<std::uint64_t>(range.Int(0, 1))) {
      return Error(ErrorKind::Usage,
                   "pool " + pool + " holds " + range.Text(0, 0) + " to " + range.Text(0, 1) + ", not " +
                       std::to_string(value),
                   MaskedUriOf());
    }
    Result select = Exec("SELECT s.state, s.holder_host, s.holder_pid, s.holder_process_start, s.holder_port, r.line "
                         "FROM serials s LEFT JOIN product_records r ON r.id = s.product_record "
                         "WHERE s.pool = $1 AND s.value = $2",
                         {pool, std::to_string(value)});
    if (!select.ok()) return Failure(doing);
    SerialStatus status;
    if (select.rows() > 0) {
      status.state = StateFromText(select.Text(0, 0));
      status.holder = Holder{select.Text(0, 1), select.Int(0, 2), select.Text(0, 3), select.Text(0, 4)};
      if (!select.Null(0, 5)) status.product_record = select.Text(0, 5);
    }
    return status;
  }

  // Takes the lowest free value of each pool in turn, in one transaction, so either every pool
  // gets a value or none does. On a clash with another station, the set is rolled back and tried
  // again, up to kReserveTries times. Any other failure returns at once.
  Expected<std::vector<Reservation>> Reserve(const std::vector<std::string>& pools, const Holder& holder) override {
    std::lock_guard lock(mutex_);
    const std::string doing = "cannot reserve serial numbers";
    for (int attempt = 1;; ++attempt) {
      if (Status status = Run("BEGIN", doing); !status) return status.error();
      std::vector<Reservation> reservations;
      std::optional<Error> failure;
      bool again = false;
      for (const std::string& pool : pools) {
        // Finds the lowest gap. That is first itself if it has no row, and otherwise the smallest
        // value with a row whose successor has none. With rows 100, 101 and 103 in a pool starting
        // at 100, it picks 102. When every value up to last is taken, it picks last + 1.
        Result next = Exec(
            "SELECT p.first, p.last, CASE WHEN NOT EXISTS "
            "(SELECT 1 FROM serials WHERE pool = p.name AND value = p.first) THEN p.first ELSE "
            "(SELECT s.value + 1 FROM serials s WHERE s.pool = p.name AND s.value >= p.first AND NOT EXISTS "
            "(SELECT 1 FROM serials t WHERE t.pool = s.pool AND t.value = s.value + 1) "
            "ORDER BY s.value LIMIT 1) END FROM pools p WHERE p.name = $1",
            {pool});
        if (!next.ok()) {
          again = Retryable(next);
          failure = Failure(doing + " from pool " + pool);
          break;
        }
        if (next.rows() == 0) {
          failure = NoPool(pool);
          break;
        }
        // A candidate past last means every value in the range has a row, whether reserved, used
        // or void.
        if (next.Int(0, 2) > next.Int(0, 1)) {
          failure = Exhausted(pool, next.Text(0, 0), next.Text(0, 1));
          break;
        }
        // The row records this session's backend pid and start time, so VoidOrphans can later tell
        // whether the reserving connection still exists.
        Result insert = Exec("INSERT INTO serials (pool, value, state, holder_host, holder_pid, holder_process_start, "
                             "holder_port, holder_backend_pid, holder_backend_start) "
                             "VALUES ($1, $2, 'reserved', $3, $4, $5, $6, pg_backend_pid(), "
                             "(SELECT backend_start FROM pg_stat_activity WHERE pid = pg_backend_pid()))",
                             {pool, next.Text(0, 2), holder.host, std::to_string(holder.pid), holder.process_start,
                              holder.port});
        if (!insert.ok()) {
          again = Retryable(insert);
          failure = Failure(doing + " from pool " + pool);
          break;
        }
        reservations.push_back({pool, static_cast<std::uint64_t>(next.Int(0, 2))});
      }
      // A COMMIT that fails with a retryable state also starts over. A missing or exhausted pool
      // leaves again false, so it is never retried.
      if (!failure) {
        Result commit = Exec("COMMIT");
        if (commit.ok()) return reservations;
        again = Retryable(commit);
        failure = Failure(doing);
      } else {
        // Undoes the rows inserted for earlier pools in this attempt.
        Exec("ROLLBACK");
      }
      // Another station took the same value first: look again.
      if (!again || attempt >= kReserveTries) return *failure;
    }
  }

  // Deleting the row makes the value a gap again, so the next Reserve can give it out. Void
  // instead keeps the row as 'void', so Reserve never picks that value again.
  Status Release(const std::vector<Reservation>& reservations) override {
    return Change(reservations, "DELETE FROM serials WHERE pool = $1 AND value = $2 AND state = 'reserved'",
                  "cannot give back");
  }

  Status Void(const std::vector<Reservation>& reservations) override {
    return Change(reservations,
                  "UPDATE serials SET state = 'void', changed_at = now() "
                  "WHERE pool = $1 AND value = $2 AND state = 'reserved'",
                  "cannot void");
  }

  // OpenPostgresStore calls this after Prepare. It returns the number of rows turned from reserved
  // to void.
  Expected<std::size_t> VoidOrphans() override {
    std::lock_guard lock(mutex_);
    // A holder's connection that the server no longer has is gone, whatever
    // host it came from. A session of another role shows no start time: it
    // is taken to be the holder, never voided on a guess.
    Result update = Exec("UPDATE serials s SET state = 'void', changed_at = now() WHERE s.state = 'reserved' "
                         "AND NOT EXISTS (SELECT 1 FROM pg_stat_activity a WHERE a.pid = s.holder_backend_pid "
                         "AND (a.backend_start = s.holder_backend_start OR a.backend_start IS NULL))");
    if (!update.ok()) return Failure("cannot void the reservations of processes that are gone");
    return static_cast<std::size_t>(std::stoull(update.changed()));
  }

  Status Append(const runlog::EntryRecord& record) override {
    std::lock_guard lock(mutex_);
    const RecordRow row = RowOf(record);
    if (Result insert = Exec(InsertStatement("entry_records", row, "$"), row.values); !insert.ok()) {
      return Failure("cannot keep an entry record");
    }
    return {};
  }

  // Inserts the product record and, only for a programmed product, marks each of its serials used
  // with the new id, all in one transaction. A serial matches only if its host, pid, process start
  // and current backend pid all agree, so it must have been reserved through this same connection.
  // If any UPDATE changes a number of rows other than one, nothing is kept.
  Status Append(const runlog::ProductRecord& record) override {
    std::lock_guard lock(mutex_);
    const std::string doing = "cannot keep a product record";
    const RecordRow row = RowOf(record);
    if (Status status = Run("BEGIN", doing); !status) return status;
    Result insert = Exec(InsertStatement("product_records", row, "$") + " RETURNING id", row.values);
    if (!insert.ok()) return Rollback(Failure(doing));
    if (record.result == runlog::Result::kProgrammed) {
      const std::string id = insert.Text(0, 0);
      for (const auto& [pool, value] : record.serials) {
        Result use = Exec("UPDATE serials SET state = 'used', product_record = $1, changed_at = now() "
                          "WHERE pool = $2 AND value = $3 AND state = 'reserved' AND holder_host = $4 "
                          "AND holder_pid = $5 AND holder_process_start = $6 AND holder_backend_pid = pg_backend_pid()",
                          {id, pool, std::to_string(value), host_, std::to_string(pid_), start_});
        if (!use.ok()) return Rollback(Failure(doing));
        if (use.changed() != "1") {
          return Rollback(Error(ErrorKind::Log,
                                doing + ": serial " + std::to_string(value) + " of pool " + pool +
                                    " is not reserved by this process, so it cannot be marked used; nothing was kept",
                                MaskedUriOf()));
        }
      }
    }
    return Run("COMMIT", doing);
  }

  // Streams every stored line, entry and product records merged by time, then kind, then id, and
  // stops at the first failure that take returns. The string_view passed to take points into the
  // row's result and is valid only during that call.
  Status ForEachRecordLine(const std::function<Status(const StoredRecordLine&)>& take) override {
    std::lock_guard lock(mutex_);
    const std::string doing = "cannot read the records";
    // One row at a time from the server: one statement, one snapshot.
    if (PQsendQuery(connection_, kRecordLinesInOrder) != 1) return Failure(doing);
    if (PQsetSingleRowMode(connection_) != 1) {
      Drain();
      return Failure(doing);
    }
    Status outcome;
    for (;;) {
      Result row(PQgetResult(connection_));
      if (!row.get()) break;
      const ExecStatusType status = PQresultStatus(row.get());
      // In single-row mode each row arrives as PGRES_SINGLE_TUPLE, one empty PGRES_TUPLES_OK
      // closes the set, and a null result ends the query.
      if (status == PGRES_TUPLES_OK) continue;  // the end of the rows
      if (status != PGRES_SINGLE_TUPLE) {
        outcome = StoreFailure(uri_, doing, PQresultErrorMessage(row.get()));
        Drain();
        break;
      }
      // Column 3 is the line, and its length comes from PQgetlength. Column 1 is the kind, 0 or 1,
      // and column 2 is the id.
      const std::string_view line(PQgetvalue(row.get(), 0, 3), static_cast<std::size_t>(PQgetlength(row.get(), 0, 3)));
      outcome = take(StoredRecordLine{RecordTableOf(row.Int(0, 1)), row.Int(0, 2), line});
      if (!outcome) {
        // The rest is not wanted: the server stops sending it (when the
        // cancel does not arrive, Drain reads it to its end).
        Cancel();
        Drain();
        break;
      }
    }
    return outcome;
  }

 private:
  // Reads and drops what is left of the query sent, so the connection takes the next.
  void Drain() {
    while (PGresult* rest = PQgetResult(connection_)) PQclear(rest);
  }
  // Asks the server to stop the running query, and drops the message text that PQcancel writes.
  void Cancel() {
    if (PGcancel* cancel = PQgetCancel(connection_)) {
      char words[256];
      PQcancel(cancel, words, sizeof words);
      PQfreeCancel(cancel);
    }
  }

  // Without parameters the SQL goes through PQexec, which accepts several statements at once, as
  // kSchema needs. With parameters, each value is sent as text and an empty optional is sent as
  // SQL NULL.
  Result Exec(const std::string& sql, const Params& params = {}) {
    std::vector<const char*> values;
    for (const auto& param : params) values.push_back(param ? param->c_str() : nullptr);
    if (params.empty()) return Result(PQexec(connection_, sql.c_str()));
    return Result(PQexecParams(connection_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0));
  }
  Status Run(const std::string& sql, const std::string& doing) {
    if (Result result = Exec(sql); !result.ok()) return Failure(doing);
    return {};
  }
  // Ends the open transaction and returns the failure it was given, whatever the ROLLBACK itself
  // returns.
  Status Rollback(Status failure) {
    Exec("ROLLBACK");
    return failure;
  }
  // 23505 is a unique violation, raised when another station inserted the same value; 40001 is a
  // serialization failure and 40P01 a deadlock. Only these three make Reserve try again.
  static bool Retryable(const Result& result) {
    const std::string state = result.state();
    return state == "23505" || state == "40001" || state == "40P01";
  }

  // The context that StoreFailure builds from the URI, used alone for errors that are not server
  // failures.
  std::string MaskedUriOf() const { return StoreFailure(uri_, "", "").context; }
  // Reads the connection's last libpq message, so it is evaluated before any later statement can
  // replace it; in Rollback(Failure(...)) the argument is built first.
  Error Failure(const std::string& doing) const { return StoreFailure(uri_, doing, PQerrorMessage(connection_)); }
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

  // Applies one statement to each reservation in a single transaction. Each statement must change
  // exactly one row still in state 'reserved', or every change is rolled back. For example, one
  // value already released or voided makes the whole Release or Void fail with nothing changed.
  Status Change(const std::vector<Reservation>& reservations, const std::string& sql, const std::string& verb) {
    std::lock_guard lock(mutex_);
    const std::string doing = verb + " reserved serial numbers";
    if (Status status = Run("BEGIN", doing); !status) return status;
    for (const Reservation& reservation : reservations) {
      Result change = Exec(sql, {reservation.pool, std::to_string(reservation.value)});
      if (!change.ok()) return Rollback(Failure(doing));
      if (change.changed() != "1") {
        return Rollback(Error(ErrorKind::Log,
                              verb + " serial " + std::to_string(reservation.value) + " of pool " + reservation.pool +
                                  ": it is not reserved",
                              MaskedUriOf()));
      }
    }
    return Run("COMMIT", doing);
  }

  PGconn* connection_;
  std::string uri_;
  std::string host_;
  std::int64_t pid_;
  std::string start_;
  // Guards connection_. Change takes it itself, so Release and Void do not lock.
  std::mutex mutex_;
};

}  // namespace

// Connects, makes or checks the tables, and voids the reservations of sessions that are gone
// before handing out the store. A failure before the store exists closes the connection here;
// after that, the store's destructor closes it.
Expected<std::unique_ptr<SerialStore>> OpenPostgresStore(const std::string& uri) {
  auto host = runlog::HostName();
  if (!host) return host.error();
  PGconn* connection = PQconnectdb(uri.c_str());
  if (connection == nullptr) return StoreFailure(uri, "cannot connect to the store", "out of memory");
  if (PQstatus(connection) != CONNECTION_OK) {
    Error error = StoreFailure(uri, "cannot connect to the store", PQerrorMessage(connection));
    PQfinish(connection);
    return error;
  }
  auto store = std::make_unique<PostgresStore>(connection, uri, *host);
  if (Status status = store->Prepare(); !status) return status.error();
  if (auto voided = store->VoidOrphans(); !voided) return voided.error();
  return std::unique_ptr<SerialStore>(std::move(store));
}

}  // namespace pkgflash::store
