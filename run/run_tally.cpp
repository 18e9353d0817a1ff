/*
 * Adds a run's events up into one ProductTally. RunStarted clears it; EntryBegun opens an entry
 * tally, closing an earlier one still open as Completed; answers, sends and acknowledgements fill
 * the open entry; EntryChecked, the next EntryBegun or RunEnded closes it. entry_open_ makes
 * events that arrive with no open entry count for nothing. Durations come from clock_.
 */
#include "run/run_tally.h"

namespace pkgflash::run {

void RunTally::OnRunEvent(const RunEvent& event) {
  std::visit(Overloaded{
                 [&](const RunStarted&) {
                   product_ = {};
                   ended_ = false;
                   run_start_ = clock_.Now();
                 },
                 [&](const EntryBegun& e) {
                   // An entry done without a check (revision 1, or an empty image) ends here.
                   if (entry_open_) EndEntry(RunEnd::Completed);
                   EntryTally tally;
                   tally.entry = e.entry;
                   tally.size = e.size;
                   product_.entries.push_back(tally);
                   entry_start_ = clock_.Now();
                   entry_open_ = true;
                 },
                 [&](const BootloaderAnswered& e) {
                   // The revision is recorded only inside an open entry.
                   if (entry_open_) product_.entries.back().revision = e.revision;
                 },
                 [&](const BlockSent& e) {
                   // Only resends are counted: resend 0 is a block's first send.
                   if (entry_open_ && e.resend > 0) product_.entries.back().resends += 1;
                 },
                 [&](const BlockAcknowledged& e) {
                   if (!entry_open_) return;
                   EntryTally& entry = product_.entries.back();
                   // Only bytes new to this acknowledgement are added, taking 256 per earlier
                   // block. Example: 2 blocks taken and done 700 adds 700 − 512 = 188; min keeps
                   // the sum from wrapping when done is below that.
                   product_.bytes += e.done - std::min<std::uint32_t>(e.done, entry.blocks * 256u);
                   entry.blocks += 1;
                   // Once set, the flag stays for the rest of the entry.
                   if (e.after_resend) entry.last_block_unconfirmed = true;
                 },
                 [&](const EntryChecked& e) {
                   if (!entry_open_) return;
                   product_.entries.back().checked = true;
                   product_.entries.back().skipped = e.skipped;
                   EndEntry(RunEnd::Completed);
                 },
                 [&](const RunEnded& e) {
                   // An entry still open at the end takes the run's outcome, e.g. TimedOut, and
                   // does not count as programmed.
                   if (entry_open_) EndEntry(e.outcome);
                   product_.result = e.outcome;
                   // These two outcomes come with no RunStarted, so run_start_ could belong to an
                   // earlier run; their duration is zero instead.
                   product_.duration = e.outcome == RunEnd::OpenFailed || e.outcome == RunEnd::EmptyPackage
                                           ? Clock::duration{}
                                           : clock_.Now() - run_start_;
                   ended_ = true;
                 },
                 [&](const auto&) {},
             },
             event);
}

void RunTally::EndEntry(RunEnd result) {
  EntryTally& entry = product_.entries.back();
  entry.result = result;
  entry.duration = clock_.Now() - entry_start_;
  // Only entries ending Completed count in entries_programmed.
  if (result == RunEnd::Completed) product_.entries_programmed += 1;
  entry_open_ = false;
}

}  // namespace pkgflash::run
