#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run/clock.h"
#include "run/run_events.h"

namespace pkgflash::cli {

// What the command line says after the window's text when a run ends: which
// controller timed out where, and how far the run got. Kept from the run's
// events; the probing time is taken from the clock, which the run has not.
class RunEndLines {
 public:
  explicit RunEndLines(const run::Clock& clock) : clock_(clock) {}

  void Note(const run::RunEvent& event);

  // For a time-out within an entry, e.g. `time-out: controller "Main board"
  // (00112233...) did not acknowledge block 3 of 12 after 5 sends`; else empty.
  std::string TimeOutLine(const run::RunEnded& ended) const;
  // For a time-out or a cancel within an entry, e.g. `stopped at entry 2 of 3:
  // 512 of 1024 B acknowledged, 1 entry done`; else empty.
  std::string HowFarLine(const run::RunEnded& ended) const;
  // The command line's own last line for a refusal, a failed image check, a
  // package with no image or a cancel, e.g. `refused: controller "Main board"
  // (00112233...) refused block 3 of 12 of entry 2: the flash read back differs
  // from the block`; else empty. A time-out has TimeOutLine, a lost port the
  // error the front end reports with the system's reason.
  std::string FailureLine(const run::RunEnded& ended) const;
  // For a run whose records could not be written; else empty. What the log
  // is and why it failed follows from the front end, which holds the log.
  // The line that says a run completed: every entry is in the product.
  static std::string SuccessLine(std::int32_t file_count);
  static std::string LogFailureLine(const run::RunEnded& ended);
  // For a run that skipped entries as unchanged, e.g. `entries 1, 3 skipped
  // as unchanged (their flash already held the image)`; else empty.
  std::string SkippedLine() const;

 private:
  const run::Clock& clock_;
  std::int32_t file_count_ = 0;
  std::uint32_t size_ = 0;
  std::uint32_t done_ = 0;
  run::Clock::time_point probing_since_{};
  std::vector<std::int32_t> skipped_;  // of this run, from 0
};

}  // namespace pkgflash::cli
