// Checks a store after programs and stations were killed at random moments
// (tests/serials/crash_trials.sh): opening it is the next start, which makes
// the reservations of the dead processes void. Then
// - no serial is in two "programmed" product records (of the trials' logs),
// - every serial a programmed product's flash holds is used, by that very
//   product's record, and every serial any flash holds is not available,
// - every serial is in exactly one state, none left reserved.
// Usage: crash_check STORE POOL FIRST LAST ADDRESS TRIAL_DIR...
//        crash_check create STORE POOL FIRST LAST
// Each trial folder holds `port` (the port as given), `run.jsonl` (its log)
// and `flash.bin` (the controller's flash after the trial, if any).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/serial_store.h"

namespace {

using pkgflash::store::SerialState;

int failures = 0;

void Fail(const std::string& what) {
  std::fprintf(stderr, "crash_check: %s\n", what.c_str());
  failures += 1;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  // crash_check create STORE POOL FIRST LAST: makes the pool the trials draw from.
  if (argc == 6 && std::string(argv[1]) == "create") {
    auto made = pkgflash::store::OpenStore(argv[2]);
    if (!made) return std::fprintf(stderr, "crash_check: %s\n", made.error().message.c_str()), 1;
    const auto created = (*made)->CreatePool(argv[3], std::stoull(argv[4]), std::stoull(argv[5]));
    if (!created) return std::fprintf(stderr, "crash_check: %s\n", created.error().message.c_str()), 1;
    return 0;
  }
  if (argc < 6) {
    std::fprintf(stderr, "usage: crash_check STORE POOL FIRST LAST ADDRESS TRIAL_DIR...\n");
    return 2;
  }
  const std::string uri = argv[1];
  const std::string pool = argv[2];
  const std::uint64_t first = std::stoull(argv[3]);
  const std::uint64_t last = std::stoull(argv[4]);
  const std::size_t address = std::stoul(argv[5], nullptr, 0);
  auto opened = pkgflash::store::OpenStore(uri);
  if (!opened) {
    Fail("cannot open the store: " + opened.error().message);
    return 1;
  }
  pkgflash::store::SerialStore& store = **opened;
  if (auto voided = store.VoidOrphans(); !voided) Fail("cannot void the orphans: " + voided.error().message);

  std::map<std::uint64_t, std::string> programmed;  // value -> port of its programmed record
  std::size_t trials = 0;
  std::size_t programmed_products = 0;
  for (int i = 6; i < argc; ++i) {
    const std::filesystem::path trial = argv[i];
    trials += 1;
    std::string port = ReadText(trial / "port");
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
    std::istringstream log(ReadText(trial / "run.jsonl"));
    std::set<std::uint64_t> mine;
    for (std::string line; std::getline(log, line);) {
      const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      // A line cut off by the kill is no record.
      if (record.is_discarded() || record.value("record", "") != "product") continue;
      if (record.value("result", "") != "programmed") continue;
      if (!record["serials"].contains(pool)) {
        Fail(trial.string() + ": a programmed record without a serial");
        continue;
      }
      const std::uint64_t value = record["serials"][pool].get<std::uint64_t>();
      programmed_products += 1;
      if (const auto twice = programmed.find(value); twice != programmed.end()) {
        Fail("serial " + std::to_string(value) + " is in two programmed records: " + twice->second + " and " + port);
      }
      programmed[value] = port;
      mine.insert(value);
    }
    const std::string flash = ReadText(trial / "flash.bin");
    if (flash.size() < address + 4) continue;  // the serial's block never arrived
    std::uint64_t held = 0;
    for (std::size_t b = 0; b < 4; ++b) held = (held << 8) | static_cast<unsigned char>(flash[address + b]);
    if (held == 0xFFFFFFFF) continue;
    auto status = store.Serial(pool, held);
    if (!status) {
      Fail("serial " + std::to_string(held) + ": " + status.error().message);
      continue;
    }
    if (status->state == SerialState::Available || status->state == SerialState::Reserved) {
      Fail(trial.string() + ": the flash holds serial " + std::to_string(held) + ", which is still " +
           (status->state == SerialState::Available ? "available" : "reserved"));
    }
    if (mine.count(held) != 0 && status->state != SerialState::Used) {
      Fail(trial.string() + ": programmed serial " + std::to_string(held) + " is not used");
    }
    // Used: by this very product's record.
    if (status->state == SerialState::Used &&
        (!status->product_record || status->product_record->find("\"" + port + "\"") == std::string::npos)) {
      Fail(trial.string() + ": serial " + std::to_string(held) + " in its flash is used by another product's record");
    }
  }
  // Every value in exactly one state: the counts add up, none reserved.
  auto pools = store.Pools(pool);
  if (!pools || pools->size() != 1) {
    Fail("cannot count the pool");
  } else {
    const pkgflash::store::PoolCounts& counts = pools->front();
    const std::uint64_t size = last - first + 1;
    if (counts.used + counts.voided + counts.available != size) {
      Fail("used " + std::to_string(counts.used) + " + void " + std::to_string(counts.voided) + " + available " +
           std::to_string(counts.available) + " is not the pool's " + std::to_string(size) + ": some are reserved");
    }
    // A kill between the store's commit and the log's line leaves a used
    // serial without its line, never a line without its use.
    if (counts.used < programmed.size()) {
      Fail(std::to_string(counts.used) + " used, but " + std::to_string(programmed.size()) + " programmed records");
    }
    std::printf("crash_check: %zu trials, %zu programmed, %llu used, %llu void, %llu available\n", trials,
                programmed_products, static_cast<unsigned long long>(counts.used),
                static_cast<unsigned long long>(counts.voided), static_cast<unsigned long long>(counts.available));
  }
  return failures == 0 ? 0 : 1;
}
