/*
 * Turns run events into output on two streams. On a live terminal, two bars (the package and the
 * current entry) sit at the bottom of err, are erased before each message and are redrawn after
 * it. Otherwise, each entry and each state change becomes one plain line. OnRunEvent first passes
 * every event to end_lines_, then updates the entry, byte and timing fields that PackageBar and
 * EntryBar read. Tick has to be called repeatedly for the waiting count to move. The end of a run
 * freezes the bars, so later redraws and ticks do nothing until a new entry begins.
 */
#include "cli/progress_printer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "cli/progress_texts.h"
#include "cli/terminal_width.h"
#include "package/printable_text.h"

namespace pkgflash::cli {
namespace {

constexpr int kBarWidth = 24;
// Redraws between state changes are spaced so a fast line does not flood the terminal.
constexpr std::chrono::milliseconds kRedrawSpacing{100};

// Integer division rounds down, so 50 % fills 12 of the 24 cells, 99 % fills 23, and only 100 %
// fills them all.
std::string Bar(int percent) {
  percent = std::clamp(percent, 0, 100);
  const int filled = percent * kBarWidth / 100;
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about
  // "literal" + std::string&&.
  std::string bar = "[";
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kBarWidth - filled), '-');
  bar += ']';
  return bar;
}

// The clamped value is right-aligned in three digits, so 7 prints as "  7%" and the bar lines keep
// their columns.
std::string Percent(int percent) {
  char text[8];
  std::snprintf(text, sizeof text, "%3d%%", std::clamp(percent, 0, 100));
  return text;
}

// Below 1 KiB/s the rate is shown in whole bytes: 512 gives "512 B/s", 2048 gives "2.0 KiB/s".
std::string Rate(double bytes_per_second) {
  char text[32];
  if (bytes_per_second >= 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB/s", bytes_per_second / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.0f B/s", bytes_per_second);
  }
  return text;
}

// Rounds to whole seconds, turns negatives into zero and writes minutes:seconds, so 125.4 s prints
// "2:05".
std::string Duration(double seconds) {
  const long s = std::lround(std::max(0.0, seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

double Seconds(run::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// clock is held by reference and must outlive the printer; prefix starts every line that Line
// writes.
ProgressPrinter::ProgressPrinter(std::FILE* out, std::FILE* err, bool live, const run::Clock& clock,
                                 std::string prefix)
    : out_(out), err_(err), live_(live), clock_(clock), prefix_(std::move(prefix)) {}

void ProgressPrinter::OnRunEvent(const run::RunEvent& event) {
  // Every event reaches end_lines_ first, whatever the printer does with it, so the texts printed
  // at the end reflect the whole run.
  end_lines_.Note(event);
  std::visit(run::Overloaded{
                 [&](const run::EntryBegun& e) { FileBegun(e); },
                 [&](const run::AwaitingBootloader&) {
                   // Entering a probe restarts the waited time and the count Tick last reported,
                   // so the first live redraw comes after one second and the first plain line
                   // after ten.
                   probing_ = true;
                   probing_since_ = clock_.Now();
                   probing_said_ = 0;
                   Line(err_, std::string(kWaitingText));
                 },
                 [&](const run::BootloaderAnswered&) {
                   probing_ = false;
                   Line(err_, std::string(kProgrammingText));
                 },
                 [&](const run::BlockSent&) { BlockSent(); },
                 [&](const run::BlockAcknowledged& e) { BlockAcknowledged(e); },
                 [&](const run::EntryChecked& e) { EntryChecked(e); },
                 [&](const run::RunStopping& e) {
                   // Only a completed run fills the package bar; any other end leaves it at the
                   // entry where the run stopped.
                   if (e.outcome != run::RunEnd::Completed) return;
                   // With 3 files this makes the package bar read "entry 3/3 ... 100%" before
                   // Finish freezes it.
                   entry_ = e.file_count - 1;
                   files_progress_ = 100;
                 },
                 [&](const run::RunEnded& e) { Ended(e); },
                 [&](const auto&) {},
             },
             event);
}

std::string ProgressPrinter::WaitingText() const {
  // The cast truncates, so 12.9 s of waiting reads as 12 s.
  const long seconds = static_cast<long>(Seconds(clock_.Now() - probing_since_));
  return cli::WaitingText(seconds);
}

void ProgressPrinter::Tick() {
  if (!probing_ || frozen_) return;
  const long seconds = static_cast<long>(Seconds(clock_.Now() - probing_since_));
  // The bar's count moves each second; a plain line is written each 10 s.
  const long said = live_ ? seconds : seconds / 10;
  // Tick may run many times a second; only a new count is drawn or printed.
  if (said <= probing_said_) return;
  probing_said_ = said;
  if (live_) {
    Redraw(true);
  } else {
    Line(err_, WaitingText());
  }
}

void ProgressPrinter::Ended(const run::RunEnded& ended) {
  // Clearing the probe keeps the entry bar from showing a waiting time in the frozen bars.
  probing_ = false;
  // An end leaves the bars where they stand; its texts follow below.
  Finish();
  // The command line speaks English only: the window's Russian texts for
  // an end belong to the window.
  if (ended.outcome == run::RunEnd::Completed) Line(out_, RunEndLines::SuccessLine(file_count_));
  if (const std::string skipped = end_lines_.SkippedLine(); !skipped.empty()) Line(out_, skipped);
  // On a terminal the frozen entry bar already shows the bytes reached, so the stopping point is
  // printed only in plain lines.
  if (!live_) {
    if (const std::string how_far = end_lines_.HowFarLine(ended); !how_far.empty()) Line(err_, "  " + how_far);
  }
  if (const std::string time_out = end_lines_.TimeOutLine(ended); !time_out.empty()) {
    Line(err_, "pkgflash: " + time_out);
  }
  if (const std::string failure = end_lines_.FailureLine(ended); !failure.empty()) {
    Line(err_, "pkgflash: " + failure);
  }
  if (const std::string log = RunEndLines::LogFailureLine(ended); !log.empty()) Line(err_, "pkgflash: " + log);
  // For example "warning: 2 of 5 entries ...", counting the entries that had at least one
  // acknowledgement after a resend.
  if (ended.outcome == run::RunEnd::Completed && unconfirmed_entries_ > 0) {
    Line(err_, "warning: " + std::to_string(unconfirmed_entries_) + " of " + std::to_string(file_count_) +
                   (file_count_ == 1 ? " entry" : " entries") +
                   " programmed with the last block unconfirmed (acknowledged after a resend)");
  }
}

void ProgressPrinter::FileBegun(const run::EntryBegun& begun) {
  entry_ = begun.entry;
  // The unconfirmed count spans a whole run, so it resets only at entry 0; the per-entry flags
  // below reset on every entry.
  if (begun.entry == 0) unconfirmed_entries_ = 0;  // a new run
  file_count_ = begun.file_count;
  // Share of entries already finished: entry index 1 of 4 gives 25; a zero file count shows 0
  // instead of dividing by zero.
  files_progress_ = file_count_ == 0 ? 0 : static_cast<int>(entry_ * 100 / file_count_);
  description_ = begun.description;
  size_ = begun.size;
  done_ = 0;
  transfer_started_ = false;
  warned_unconfirmed_ = false;
  // A new entry unfreezes the bars, so a printer reused for a later run draws again.
  frozen_ = false;
  if (!live_) {
    Line(err_, "entry " + std::to_string(entry_ + 1) + "/" + std::to_string(file_count_) + ": " + description_ +
                   "  (" + std::to_string(size_) + " B)");
  }
  Redraw(true);
}

void ProgressPrinter::AcknowledgedAfterResend(std::int32_t entry) {
  // Printed at most once per entry, since FileBegun clears the flag, so the run's count grows by
  // at most one per entry.
  if (warned_unconfirmed_) return;
  warned_unconfirmed_ = true;
  unconfirmed_entries_ += 1;
  Line(err_, "warning: entry " + std::to_string(entry + 1) +
                 ": a block was acknowledged after it had been resent; this controller's "
                 "acknowledgements carry no block number, so its last block could not be confirmed");
}

void ProgressPrinter::EntryChecked(const run::EntryChecked& checked) {
  const std::string what = checked.skipped ? std::string(kSkippedText) : std::string("checked");
  if (checked.skipped) {
    // Nothing to send: the entry's bar stands full.
    done_ = size_;
    Redraw(true);
  }
  // On a terminal the entry is named by its description, next to the bars; in plain lines, by its
  // number counted from 1.
  if (live_) {
    Line(err_, description_ + "  " + what);
  } else {
    Line(err_, "  entry " + std::to_string(checked.entry + 1) + " " + what);
  }
}

void ProgressPrinter::BlockSent() {
  // Only the first send of an entry starts its timer; last_ack_ equals the start, so the elapsed
  // time stays 0 and no rate shows until an acknowledgement.
  if (!transfer_started_) {
    transfer_started_ = true;
    transfer_start_ = clock_.Now();
    last_ack_ = transfer_start_;
  }
}

void ProgressPrinter::BlockAcknowledged(const run::BlockAcknowledged& ack) {
  if (ack.after_resend) AcknowledgedAfterResend(ack.entry);
  const std::uint32_t offset = ack.done;
  const std::uint32_t size = ack.size;
  done_ = offset;
  last_ack_ = clock_.Now();
  // The final acknowledgement forces a redraw and, in plain lines, prints a summary: 4096 of 4096
  // bytes after 2 s gives "  4096/4096 B in 2.00 s, 2.0 KiB/s".
  if (offset >= size) {
    if (!live_) {
      const double seconds = Seconds(last_ack_ - transfer_start_);
      char timing[64];
      std::snprintf(timing, sizeof timing, " B in %.2f s", seconds);
      Line(err_, "  " + std::to_string(offset) + "/" + std::to_string(size) + timing +
                     (seconds > 0 ? ", " + Rate(offset / seconds) : std::string()));
    }
    Redraw(true);
  } else {
    // Intermediate acknowledgements are drawn only once kRedrawSpacing has passed since the last
    // draw.
    Redraw(false);
  }
}

std::string ProgressPrinter::PackageBar() const {
  return "entry " + std::to_string(entry_ + 1) + "/" + std::to_string(file_count_) + " " + Bar(files_progress_) +
         " " + Percent(files_progress_);
}

std::string ProgressPrinter::EntryBar() const {
  // done_ is widened to 64 bits because done_ * 100 overflows 32 bits beyond about 42.9 million
  // bytes; 1536 of 4096 gives 37. An empty entry counts as complete.
  const int percent = size_ == 0 ? 100 : static_cast<int>(std::uint64_t{done_} * 100 / size_);
  std::string bar = PrintableText(description_) + " " + Bar(percent) + " " + Percent(percent) + "  " +
                    std::to_string(done_) + "/" + std::to_string(size_) + " B";
  const double seconds = transfer_started_ ? Seconds(last_ack_ - transfer_start_) : 0;
  if (probing_) {
    bar += "  " + WaitingText();
  } else if (done_ > 0 && seconds > 0) {
    // Time left is the remaining bytes at the average rate so far: 1024 of 4096 bytes in 2 s gives
    // 512 B/s and "0:06 left".
    const double rate = done_ / seconds;
    bar += "  " + Rate(rate) + "  " + Duration((size_ - done_) / rate) + " left";
  }
  return bar;
}

std::string ProgressPrinter::Bars() const {
  // Each bar must stay on one line of the terminal as it is now, or the
  // erase that goes one line up would leave the rest behind.
  const int columns = TerminalColumns(err_);
  // The bars are joined by a newline without a trailing one, so the cursor stays at the end of the
  // entry bar, where EraseBars expects it.
  return FitToColumns(PackageBar(), columns) + "\n" + FitToColumns(EntryBar(), columns);
}

void ProgressPrinter::Line(std::FILE* stream, const std::string& text) {
  // The bars are removed first so the message does not land among them.
  EraseBars();
  // Descriptions, paths and port names can hold anything.
  std::fputs(PrintableText(prefix_ + text).c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  // The forced redraw puts the bars back below the message just printed; in plain lines or after
  // Finish it does nothing.
  Redraw(true);
}

void ProgressPrinter::EraseBars() {
  // With no bars on screen, moving up a line would clear a message instead.
  if (!live_ || !bars_drawn_) return;
  // The cursor rests at the end of the second bar: clear it, then the first.
  std::fputs("\r\x1b[2K\x1b[1A\r\x1b[2K", err_);
  std::fflush(err_);
  // Marking the bars gone keeps a second erase from clearing yet another line.
  bars_drawn_ = false;
}

void ProgressPrinter::Redraw(bool force) {
  // There are no bars on a pipe, before the first entry sets a file count, or once the run has
  // frozen them.
  if (!live_ || frozen_ || file_count_ == 0) return;
  const auto now = clock_.Now();
  // Throttling applies only while bars are shown, so the first draw always happens.
  if (!force && bars_drawn_ && now - last_draw_ < kRedrawSpacing) return;
  EraseBars();
  std::fputs(Bars().c_str(), err_);
  std::fflush(err_);
  bars_drawn_ = true;
  last_draw_ = now;
}

void ProgressPrinter::Finish() {
  if (!live_ || frozen_) return;
  // Freezing comes first so that later Redraw and Tick calls do nothing, even when no bars were
  // ever drawn.
  frozen_ = true;
  if (!bars_drawn_) return;
  EraseBars();
  // Reprinted with a newline so the shell prompt lands below; bars_drawn_ stays false after
  // EraseBars, so the Line calls that follow in Ended leave these bars alone.
  std::fputs((Bars() + "\n").c_str(), err_);
  std::fflush(err_);
}

}  // namespace pkgflash::cli
