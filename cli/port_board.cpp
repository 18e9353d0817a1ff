/*
 * Draws a live board on a terminal stream: one line per port, rebuilt from each run's events and
 * redrawn in place at the bottom. Each Row observes one run, updates its counters and status, then
 * asks the board to redraw. Sent blocks redraw at most every 100 ms; other events redraw at once.
 * End-of-run messages scroll above the board: it is erased, the line printed, then the board
 * redrawn. Tick redraws only when some row's waited-seconds count advanced, and after Finish
 * nothing is redrawn.
 */
#include "cli/port_board.h"

#include <algorithm>
#include <chrono>

#include "cli/progress_texts.h"
#include "cli/run_end_lines.h"
#include "cli/terminal_width.h"
#include "package/printable_text.h"

namespace pkgflash::cli {
namespace {

// Minimum gap between unforced redraws, so a stream of sent blocks does not flood the terminal.
constexpr std::chrono::milliseconds kRedrawSpacing{100};

// One decimal of KiB per second: 2048 bytes per second gives "2.0 KiB/s".
std::string RateText(double bytes_per_second) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KiB/s", bytes_per_second / 1024);
  return text;
}

}  // namespace

// One port's line, kept from its run's events, in the command line's words;
// the end of its run scrolls above the board as the command line's line in
// English.
class PortBoard::Row final : public run::RunObserver {
 public:
  Row(PortBoard& board, std::string port) : board_(board), port_(std::move(port)) {}

  void OnRunEvent(const run::RunEvent& event) override {
    end_lines_.Note(event);
    // Every event redraws at once unless its handler clears this; only sent blocks and
    // acknowledgements short of the size are throttled.
    bool force = true;
    std::visit(run::Overloaded{
                   [&](const run::EntryBegun& e) {
                     entry_ = e.entry;
                     file_count_ = e.file_count;
                     description_ = e.description;
                     size_ = e.size;
                     done_ = 0;
                     started_ = false;
                   },
                   [&](const run::AwaitingBootloader&) {
                     status_ = kWaitingText;
                     probing_ = true;
                     // The wait's start and the seconds already drawn are reset, so the count
                     // starts from zero for each probe.
                     probing_since_ = board_.clock_.Now();
                     probing_said_ = 0;
                   },
                   [&](const run::BootloaderAnswered&) {
                     status_ = kProgrammingText;
                     probing_ = false;
                   },
                   [&](const run::BlockSent&) {
                     // The rate is timed from the entry's first sent block, so time spent probing
                     // does not lower it.
                     if (!started_) {
                       started_ = true;
                       transfer_start_ = board_.clock_.Now();
                     }
                     force = false;
                   },
                   [&](const run::BlockAcknowledged& e) {
                     done_ = e.done;
                     last_ack_ = board_.clock_.Now();
                     // Forced only at the final acknowledgement, so 100% shows even inside the
                     // redraw spacing.
                     force = e.done >= e.size;
                   },
                   [&](const run::EntryChecked& e) {
                     if (!e.skipped) return;
                     done_ = size_;
                     status_ = kSkippedText;
                   },
                   [&](const run::RunEnded& e) {
                     probing_ = false;
                     // Each end message scrolls as its own line prefixed with the port; an empty
                     // text means that message does not apply.
                     if (const std::string_view state = EndStateText(e.outcome); !state.empty()) status_ = state;
                     const std::string time_out = end_lines_.TimeOutLine(e);
                     if (!time_out.empty()) board_.Scroll(port_ + ": pkgflash: " + time_out);
                     const std::string failure = end_lines_.FailureLine(e);
                     if (!failure.empty()) board_.Scroll(port_ + ": pkgflash: " + failure);
                     const std::string log = RunEndLines::LogFailureLine(e);
                     if (!log.empty()) board_.Scroll(port_ + ": pkgflash: " + log);
                     const std::string skipped = end_lines_.SkippedLine();
                     if (!skipped.empty()) board_.Scroll(port_ + ": " + skipped);
                   },
                   [&](const auto&) {},
               },
               event);
    board_.Redraw(force);
  }

  // Printable: the port's name and the description can hold anything.
  std::string Text() const {
    std::string text = PrintableText(port_);
    if (file_count_ > 0) {
      text += "  " + std::to_string(entry_ + 1) + "/" + std::to_string(file_count_) + " " +
              PrintableText(description_);
      // An empty entry counts as 100%. The 64-bit product avoids overflow: done 50,000,000 of
      // 100,000,000 needs 5,000,000,000 before dividing, giving 50. The clamp caps a done beyond
      // size.
      const int percent = size_ == 0 ? 100 : static_cast<int>(std::uint64_t{done_} * 100 / size_);
      char pct[8];
      std::snprintf(pct, sizeof pct, "%3d%%", std::clamp(percent, 0, 100));
      text += "  " + std::string(pct);
      // The rate spans from the first sent block to the latest acknowledgement, shown only once
      // bytes were acknowledged over a positive time.
      const double seconds = std::chrono::duration<double>(last_ack_ - transfer_start_).count();
      if (started_ && done_ > 0 && seconds > 0) text += "  " + RateText(done_ / seconds);
    }
    // While probing, the live waited-seconds text replaces the stored status.
    return text + "  " + (probing_ ? WaitingText(ProbingSeconds()) : status_);
  }

  // Whether the count of seconds waited has moved since it was last drawn.
  bool WaitingCountMoved() {
    if (!probing_) return false;
    const long seconds = ProbingSeconds();
    // Seconds are truncated to whole ones, so a row reports a move at most once a second.
    if (seconds <= probing_said_) return false;
    probing_said_ = seconds;
    return true;
  }

 private:
  PortBoard& board_;
  const std::string port_;
  RunEndLines end_lines_{board_.clock_};
  std::int32_t entry_ = 0;
  std::int32_t file_count_ = 0;
  std::string description_;
  std::uint32_t size_ = 0;
  std::uint32_t done_ = 0;
  bool started_ = false;
  run::Clock::time_point transfer_start_{};
  run::Clock::time_point last_ack_{};
  std::string status_;
  bool probing_ = false;  // waiting for the current entry's bootloader
  run::Clock::time_point probing_since_{};
  long probing_said_ = 0;

  long ProbingSeconds() const {
    return static_cast<long>(std::chrono::duration<double>(board_.clock_.Now() - probing_since_).count());
  }
};

PortBoard::PortBoard(std::FILE* err, const run::Clock& clock) : err_(err), clock_(clock) {}

PortBoard::~PortBoard() = default;

run::RunObserver& PortBoard::AddPort(const std::string& port) {
  rows_.push_back(std::make_unique<Row>(*this, port));
  return *rows_.back();
}

void PortBoard::Tick() {
  bool moved = false;
  // Each row is asked even after one moved, so every row records its drawn count.
  for (const auto& row : rows_) moved = row->WaitingCountMoved() || moved;
  if (moved) Redraw(true);
}

std::string PortBoard::RowText(std::size_t index) const { return rows_.at(index)->Text(); }

void PortBoard::Erase() {
  if (!drawn_) return;
  // The cursor rests at the end of the last line: clear each, going up.
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // The first clear stays on the last line and each later one moves up first, so all rows are
    // cleared and the cursor ends on the first line's start.
    std::fputs(i == 0 ? "\r\x1b[2K" : "\x1b[1A\r\x1b[2K", err_);
  }
  drawn_ = false;
}

void PortBoard::Redraw(bool force) {
  if (finished_) return;
  const auto now = clock_.Now();
  // Unforced redraws within 100 ms of the last draw are dropped, unless nothing is drawn yet.
  if (!force && drawn_ && now - last_draw_ < kRedrawSpacing) return;
  Erase();
  // Each row must stay on one line of the terminal as it is now: a row that
  // wrapped would not be erased and the board would fill with its copies.
  const int columns = TerminalColumns(err_);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (i > 0) std::fputc('\n', err_);
    std::fputs(FitToColumns(rows_[i]->Text(), columns).c_str(), err_);
  }
  std::fflush(err_);
  drawn_ = true;
  last_draw_ = now;
}

void PortBoard::Scroll(const std::string& line) {
  Erase();
  std::fputs((PrintableText(line) + "\n").c_str(), err_);
  std::fflush(err_);
  Redraw(true);
}

void PortBoard::Finish() {
  if (finished_) return;
  // A last forced draw, then finished_ blocks later redraws; the newline leaves the cursor below
  // the board.
  Redraw(true);
  finished_ = true;
  if (drawn_) std::fputc('\n', err_);
  std::fflush(err_);
}

}  // namespace pkgflash::cli
