#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "run/clock.h"
#include "run/run_events.h"
#include "run/run_interfaces.h"
#include "cli/run_end_lines.h"

namespace pkgflash::cli {

// The run's window, as lines. On a terminal (`live`), two bars at the bottom of
// `err` are redrawn in place: the package (entry i of n) and the current entry
// (percent, bytes, rate, time left); status texts and messages scroll above
// them. Otherwise one plain line per entry and per status change, with no
// carriage returns, for logs and pipes.
//
// The completion texts go to `out`, everything else to `err`. Every line starts
// with `prefix` (the port's name, when several are programmed at once).
//
// It renders the run's events in English: the entries and states as they
// come, the bars from the block events. At the end the window's texts of the
// outcome come first, then, for a failure, one line in English that says what
// happened to which controller; in plain lines, a run that stopped within an
// entry also says how far it got. Every text is printed with its control
// characters escaped, and on a terminal the bars are cut to its width.
class ProgressPrinter final : public run::RunObserver {
 public:
  ProgressPrinter(std::FILE* out, std::FILE* err, bool live, const run::Clock& clock,
                  std::string prefix = {});

  void OnRunEvent(const run::RunEvent& event) override;

  // Called often while the run goes on: while it probes for a bootloader,
  // says how long it has waited ("waiting for the controller to answer (12 s)"), on
  // the terminal in the entry's bar, otherwise a line every 10 s.
  void Tick();

  // Leaves the bars, as they last stood, above the shell's prompt.
  void Finish();

  // The two bar lines as they would be drawn now (no escape sequences).
  std::string PackageBar() const;
  std::string EntryBar() const;

 private:
  void FileBegun(const run::EntryBegun& begun);
  void BlockSent();
  void BlockAcknowledged(const run::BlockAcknowledged& ack);
  void AcknowledgedAfterResend(std::int32_t entry);
  void EntryChecked(const run::EntryChecked& checked);
  void Ended(const run::RunEnded& ended);
  void Line(std::FILE* stream, const std::string& text);
  std::string WaitingText() const;
  std::string Bars() const;
  void Redraw(bool force);
  void EraseBars();

  std::FILE* out_;
  std::FILE* err_;
  const bool live_;
  const run::Clock& clock_;
  const std::string prefix_;
  RunEndLines end_lines_{clock_};

  std::string description_;  // of the current entry
  int files_progress_ = 0;
  std::int32_t entry_ = 0;
  std::int32_t file_count_ = 0;
  std::uint32_t size_ = 0;
  std::uint32_t done_ = 0;
  bool transfer_started_ = false;
  bool warned_unconfirmed_ = false;  // this entry's warning has been printed
  int unconfirmed_entries_ = 0;      // of this run
  run::Clock::time_point transfer_start_{};
  run::Clock::time_point last_ack_{};
  bool probing_ = false;  // waiting for the current entry's bootloader
  run::Clock::time_point probing_since_{};
  long probing_said_ = 0;  // the last count said: seconds on a terminal, tens of seconds in lines
  bool bars_drawn_ = false;
  bool frozen_ = false;  // the run has ended: the bars stand as they were left
  run::Clock::time_point last_draw_{};
};

}  // namespace pkgflash::cli
