/*
 * Keeps serial pools in a map from pool name to a value range and a map of taken values, where a
 * value absent from that map counts as available, so both a pool's counts and one serial's state
 * are read from it. Each overridden call except CreatePool first passes through Reachable, which
 * can fail it and otherwise records its name in `calls`. Reserve takes the lowest free value of
 * each named pool and marks them Reserved only once every pool has one. Release, Void and a
 * "programmed" product record move only Reserved values on. Appended records are also kept as JSON
 * lines that ForEachRecordLine hands back in order.
 */
#include "tests/support/memory_store.h"

namespace pkgflash::testing {

using store::SerialState;

Status MemoryStore::Reachable(const char* call) {
  // A countdown of -1 never reaches zero. With 2, the first two calls pass (2 to 1, then 1 to 0)
  // and the third finds 0 and sets `down`, which nothing here clears.
  if (calls_before_down == 0) down = true;
  if (calls_before_down > 0) calls_before_down -= 1;
  if (down) return Error{ErrorKind::Log, "store memory: could not connect to server: Connection refused"};
  // Only calls that got through are logged.
  calls.emplace_back(call);
  return {};
}

Status MemoryStore::CreatePool(const std::string& name, std::uint64_t first, std::uint64_t last) {
  // A duplicate name or an inverted range is refused; first equal to last makes a pool of one
  // serial.
  if (pools_.count(name) != 0 || first > last) return Error{ErrorKind::Usage, "pool " + name + " refused"};
  pools_[name] = Pool{first, last, {}};
  return {};
}

Expected<std::vector<store::PoolCounts>> MemoryStore::Pools(const std::optional<std::string>& pool) {
  if (Status up = Reachable("pools"); !up) return up.error();
  std::vector<store::PoolCounts> all;
  for (const auto& [name, p] : pools_) {
    // With no pool given every pool is listed; an unknown name yields an empty list, not an error.
    if (pool && *pool != name) continue;
    store::PoolCounts counts{name, p.first, p.last, 0, 0, 0};
    for (const auto& [value, state] : p.taken) {
      if (state == SerialState::Used) counts.used += 1;
      if (state == SerialState::Void) counts.voided += 1;
    }
    // Reserved, used and voided values all sit in `taken`, so for 10..19 with three taken,
    // available is 10 - 3 = 7.
    counts.available = p.last - p.first + 1 - p.taken.size();
    all.push_back(counts);
  }
  return all;
}

Expected<store::SerialStatus> MemoryStore::Serial(const std::string& pool, std::uint64_t value) {
  if (Status up = Reachable("serial"); !up) return up.error();
  store::SerialStatus status;
  status.state = StateOf(pool, value);
  return status;
}

store::SerialState MemoryStore::StateOf(const std::string& pool, std::uint64_t value) const {
  const auto p = pools_.find(pool);
  // A serial of an unknown pool reads as Available.
  if (p == pools_.end()) return SerialState::Available;
  const auto taken = p->second.taken.find(value);
  return taken == p->second.taken.end() ? SerialState::Available : taken->second;
}

Expected<std::vector<store::Reservation>> MemoryStore::Reserve(const std::vector<std::string>& pools,
                                                               const store::Holder&) {
  if (Status up = Reachable("reserve"); !up) return up.error();
  std::vector<store::Reservation> reserved;
  for (const std::string& name : pools) {
    const auto p = pools_.find(name);
    if (p == pools_.end()) return Error{ErrorKind::Log, "no pool " + name};
    // Scans up from `first` but stops at `last`. For 1..3 with 1 and 2 taken it stops at 3; if 3
    // is taken too, the check below reports exhaustion.
    std::uint64_t value = p->second.first;
    while (p->second.taken.count(value) != 0 && value < p->second.last) ++value;
    if (p->second.taken.count(value) != 0) return Error{ErrorKind::Log, "pool " + name + " is exhausted"};
    reserved.push_back({name, value});
  }
  // Marking waits until every pool has a value, so a missing or exhausted pool leaves nothing
  // reserved.
  for (const store::Reservation& r : reserved) pools_[r.pool].taken[r.value] = SerialState::Reserved;
  return reserved;
}

Status MemoryStore::Release(const std::vector<store::Reservation>& reservations) {
  if (Status up = Reachable("release"); !up) return up;
  for (const store::Reservation& r : reservations) {
    // Used and voided serials, and serials never reserved, are left as they are.
    if (StateOf(r.pool, r.value) == SerialState::Reserved) pools_[r.pool].taken.erase(r.value);
  }
  return {};
}

Status MemoryStore::Void(const std::vector<store::Reservation>& reservations) {
  if (Status up = Reachable("void"); !up) return up;
  for (const store::Reservation& r : reservations) {
    if (StateOf(r.pool, r.value) == SerialState::Reserved) pools_[r.pool].taken[r.value] = SerialState::Void;
  }
  return {};
}

Expected<std::size_t> MemoryStore::VoidOrphans() {
  if (Status up = Reachable("orphans"); !up) return up.error();
  // Reports that no orphans were voided and changes nothing.
  return std::size_t{0};
}

Status MemoryStore::Append(const runlog::EntryRecord& record) {
  if (Status up = Reachable("entry"); !up) return up;
  entries.push_back(record);
  // The id is the record's 1-based position among the entries.
  kept_.push_back({"entry_records", static_cast<std::int64_t>(entries.size()), runlog::JsonLine(record)});
  return {};
}

Status MemoryStore::Append(const runlog::ProductRecord& record) {
  if (Status up = Reachable("product"); !up) return up;
  if (record.result == runlog::Result::kProgrammed) {
    // Refused before any serial is checked, so no state changes and the record is not kept.
    if (refuse_programmed) return Error{ErrorKind::Log, "store memory: the transaction could not commit"};
    // All of them used with the record, or the record refused.
    for (const auto& [pool, value] : record.serials) {
      // Every serial is checked before any is marked, so one that is not Reserved leaves all of
      // them Reserved.
      if (StateOf(pool, value) != SerialState::Reserved) {
        return Error{ErrorKind::Log, "serial " + std::to_string(value) + " of " + pool + " is not reserved"};
      }
    }
    for (const auto& [pool, value] : record.serials) pools_[pool].taken[value] = SerialState::Used;
  }
  // Records of other results are kept without touching any serial.
  products.push_back(record);
  kept_.push_back({"product_records", static_cast<std::int64_t>(products.size()), runlog::JsonLine(record)});
  return {};
}

Status MemoryStore::ForEachRecordLine(const std::function<Status(const store::StoredRecordLine&)>& take) {
  if (Status up = Reachable("read"); !up) return up;
  for (const Kept& kept : kept_) {
    // The first failure from `take` stops the walk and is returned.
    if (Status taken = take({kept.table, kept.id, kept.line}); !taken) return taken;
  }
  return {};
}

}  // namespace pkgflash::testing
