#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "run/clock.h"
#include "run/run_events.h"

namespace pkgflash::run {

// One attempt at one entry, as the run's events tell it: what a run log
// records per entry and a summary shows per port.
struct EntryTally {
  std::int32_t entry = 0;
  std::uint32_t size = 0;
  std::optional<int> revision;  // none when the bootloader never answered
  std::uint32_t blocks = 0;     // blocks acknowledged
  std::uint32_t resends = 0;    // sends of a block after its first
  bool checked = false;         // the image check passed
  // The check before writing found the image in flash already: no block was sent.
  bool skipped = false;
  // Revision 1: a block was acknowledged only after it had been resent. Its
  // acknowledgements name no block, so the ones taken from then on may be
  // those of earlier sends and the last block is not confirmed.
  bool last_block_unconfirmed = false;
  RunEnd result = RunEnd::None;  // Completed: this entry was programmed
  Clock::duration duration{};
};

// One product (one run on one port).
struct ProductTally {
  RunEnd result = RunEnd::None;  // Completed only when every entry was programmed
  std::size_t entries_programmed = 0;
  std::uint64_t bytes = 0;  // image bytes acknowledged, over every entry
  Clock::duration duration{};
  std::vector<EntryTally> entries;
  // Entries programmed with their last block unconfirmed.
  std::size_t unconfirmed_entries() const {
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const EntryTally& e) {
      return e.result == RunEnd::Completed && e.last_block_unconfirmed;
    }));
  }
};

// Adds up a run's events into per-entry and per-product results.
class RunTally final : public RunObserver {
 public:
  explicit RunTally(const Clock& clock) : clock_(clock) {}
  void OnRunEvent(const RunEvent& event) override;
  const ProductTally& product() const { return product_; }
  bool ended() const { return ended_; }

 private:
  void EndEntry(RunEnd result);

  const Clock& clock_;
  ProductTally product_;
  Clock::time_point run_start_{};
  Clock::time_point entry_start_{};
  bool entry_open_ = false;
  bool ended_ = false;
};

}  // namespace pkgflash::run
