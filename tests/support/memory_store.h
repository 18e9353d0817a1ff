#pragma once

// A store of serial numbers in memory, for the tests of what uses a store:
// it keeps the rules every store keeps (one state per serial, the lowest
// available first, all of a product's pools or none, used only with a
// "programmed" record), and can be made to fail like a store that is down.

#include <map>
#include <string>
#include <vector>

#include "store/serial_store.h"

namespace pkgflash::testing {

class MemoryStore final : public store::SerialStore {
 public:
  Status CreatePool(const std::string& name, std::uint64_t first, std::uint64_t last) override;
  Expected<std::vector<store::PoolCounts>> Pools(const std::optional<std::string>& pool) override;
  Expected<store::SerialStatus> Serial(const std::string& pool, std::uint64_t value) override;
  Expected<std::vector<store::Reservation>> Reserve(const std::vector<std::string>& pools,
                                                    const store::Holder& holder) override;
  Status Release(const std::vector<store::Reservation>& reservations) override;
  Status Void(const std::vector<store::Reservation>& reservations) override;
  Expected<std::size_t> VoidOrphans() override;
  Status Append(const runlog::EntryRecord& record) override;
  Status Append(const runlog::ProductRecord& record) override;
  // The lines of the records kept, in the order they were kept.
  Status ForEachRecordLine(const std::function<Status(const store::StoredRecordLine&)>& take) override;

  store::SerialState StateOf(const std::string& pool, std::uint64_t value) const;

  // While true every call fails as a store that cannot be reached does.
  bool down = false;
  // Fails the calls after this many more have succeeded (then stays down).
  int calls_before_down = -1;
  // Refuses every "programmed" product record, as a transaction that cannot commit.
  bool refuse_programmed = false;
  std::vector<runlog::EntryRecord> entries;
  std::vector<runlog::ProductRecord> products;
  std::vector<std::string> calls;  // "reserve", "release", "void", "entry", "product"

 private:
  struct Pool {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::map<std::uint64_t, store::SerialState> taken;  // absent: available
  };
  Status Reachable(const char* call);
  std::map<std::string, Pool> pools_;
  struct Kept {
    const char* table;
    std::int64_t id;
    std::string line;
  };
  std::vector<Kept> kept_;
};

}  // namespace pkgflash::testing
