#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "runlog/record_sink.h"

namespace pkgflash::store {

// The process that holds a reservation: kept with it, so that a reservation
// whose process died (kill -9, a power loss) can be told and made void.
struct Holder {
  std::string host;
  std::int64_t pid = 0;
  // When the process started (from the system, in its own units), so that a
  // reused pid is not taken for the process that reserved.
  std::string process_start;
  std::string port;  // the port the product is on, for a person reading the store
};

enum class SerialState { Available, Reserved, Used, Void };

// One pool as `serials show` prints it.
struct PoolCounts {
  std::string pool;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t used = 0;
  std::uint64_t voided = 0;  // "void" in every text
  std::uint64_t available = 0;
};

// One serial number of a pool.
struct SerialStatus {
  SerialState state = SerialState::Available;
  std::optional<Holder> holder;  // reserved, used or void after a reservation
  // Used: the JSON line of the "programmed" product record that used it.
  std::optional<std::string> product_record;
};

// A value taken from a pool for one product.
struct Reservation {
  std::string pool;
  std::uint64_t value = 0;
};

// One record the store keeps, as the run log has it: its JSON line, and the
// row that holds it, for a person to find it.
struct StoredRecordLine {
  const char* table = "";  // "entry_records" or "product_records"
  std::int64_t id = 0;
  std::string_view line;
};

// Where serial numbers come from and where the records of the products that
// got them go. A serial is in exactly one state; the store itself (a unique
// constraint, not only this code) keeps two products from holding one value.
//
// As a RecordSink it keeps every entry and product record. A product record
// whose result is "programmed" marks its `serials` used in the same
// transaction that keeps the record: the product is programmed only when
// both are committed.
class SerialStore : public runlog::RecordSink {
 public:
  // Makes pool `name` holding first..last (both included); refused when a
  // pool of that name exists or first > last.
  virtual Status CreatePool(const std::string& name, std::uint64_t first, std::uint64_t last) = 0;
  // Every pool, or the one named, by name.
  virtual Expected<std::vector<PoolCounts>> Pools(const std::optional<std::string>& pool) = 0;
  virtual Expected<SerialStatus> Serial(const std::string& pool, std::uint64_t value) = 0;
  // The lowest available value of each pool named, for one product, reserved
  // in one committed transaction: all of them or none.
  virtual Expected<std::vector<Reservation>> Reserve(const std::vector<std::string>& pools, const Holder& holder) = 0;
  // Reserved -> available: the product cannot hold them as valid.
  virtual Status Release(const std::vector<Reservation>& reservations) = 0;
  // Reserved -> void: never given again.
  virtual Status Void(const std::vector<Reservation>& reservations) = 0;
  // Makes void every reservation whose holding process is gone; how many.
  virtual Expected<std::size_t> VoidOrphans() = 0;
  // Gives every record's line to `take`, one at a time as the store reads
  // them, in the order the run log has them: by time, an entry record before
  // a product record of the same time (so a product's entry records come
  // before it), then by id. Stops at the first failure `take` returns, and
  // returns it; a store that cannot be read fails with its own words.
  virtual Status ForEachRecordLine(const std::function<Status(const StoredRecordLine&)>& take) = 0;
};

// The holder of a reservation this process makes for the product on `port`:
// this host, this process and its start. A store marks a value used only for
// the process that reserved it.
Expected<Holder> ThisProcessHolder(const std::string& port);

// Opens `sqlite:PATH` or a `postgresql://` URI and makes void every
// reservation whose holding process is gone; the failure is the store's own
// words (exit 7 at the command line).
Expected<std::unique_ptr<SerialStore>> OpenStore(const std::string& uri);

}  // namespace pkgflash::store
