#include "cli/progress_printer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "run/run_texts.h"

namespace pkgflash::cli {
namespace {

constexpr int kBarWidth = 24;
// Redraws between state changes are spaced so a fast line does not flood the terminal.
constexpr std::chrono::milliseconds kRedrawSpacing{100};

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

std::string Percent(int percent) {
  char text[8];
  std::snprintf(text, sizeof text, "%3d%%", std::clamp(percent, 0, 100));
  return text;
}

std::string Rate(double bytes_per_second) {
  char text[32];
  if (bytes_per_second >= 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB/s", bytes_per_second / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.0f B/s", bytes_per_second);
  }
  return text;
}

std::string Duration(double seconds) {
  const long s = std::lround(std::max(0.0, seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

double Seconds(run::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

ProgressPrinter::ProgressPrinter(std::FILE* out, std::FILE* err, bool live, const run::Clock& clock,
                                 std::string prefix)
    : out_(out), err_(err), live_(live), clock_(clock), prefix_(std::move(prefix)) {}

void ProgressPrinter::OnRunEvent(const run::RunEvent& event) {
  end_lines_.Note(event);
  std::visit(run::Overloaded{
                 [&](const run::EntryBegun& e) {
                   FileBegun(e);
                   renderer_.OnRunEvent(event);
                 },
                 [&](const run::BlockSent&) { BlockSent(); },
                 [&](const run::BlockAcknowledged& e) { BlockAcknowledged(e); },
                 [&](const run::EntryChecked& e) { EntryChecked(e.entry); },
                 [&](const run::RunEnded& e) { Ended(e); },
                 [&](const auto&) { renderer_.OnRunEvent(event); },
             },
             event);
}

void ProgressPrinter::Ended(const run::RunEnded& ended) {
  // An end leaves the bars where they stand; its texts follow below.
  Finish();
  std::FILE* stream = ended.outcome == run::RunEnd::Completed ? out_ : err_;
  const std::string status = run::EndStatusOf(ended.outcome);
  if (!status.empty()) Line(stream, status);
  const run::EndMessage message = run::EndMessageOf(ended);
  if (!message.text.empty()) Line(stream, message.text);
  if (!live_) {
    if (const std::string how_far = end_lines_.HowFarLine(ended); !how_far.empty()) Line(err_, "  " + how_far);
  }
  if (const std::string time_out = end_lines_.TimeOutLine(ended); !time_out.empty()) {
    Line(err_, "pkgflash: " + time_out);
  }
  if (const std::string log = RunEndLines::LogFailureLine(ended); !log.empty()) Line(err_, "pkgflash: " + log);
  if (ended.outcome == run::RunEnd::Completed && unconfirmed_entries_ > 0) {
    Line(err_, "warning: " + std::to_string(unconfirmed_entries_) + " of " + std::to_string(file_count_) +
                   (file_count_ == 1 ? " entry" : " entries") +
                   " programmed with the last block unconfirmed (acknowledged after a resend)");
  }
}

void ProgressPrinter::SetFilesCaption(const std::string& text) { files_caption_ = text; }

void ProgressPrinter::SetFilesProgress(int position) {
  // Drawn with the entry's caption, which follows.
  files_progress_ = position;
}

void ProgressPrinter::SetFileDescCaption(const std::string& text) {
  file_desc_caption_ = text;
  if (!live_) {
    Line(err_, files_caption_ + "  " + file_desc_caption_ + "  (" + std::to_string(size_) + " B)");
  }
  Redraw(true);
}

void ProgressPrinter::SetCurFileProgress(int /*position*/) {
  // The entry bar is drawn from the acknowledged bytes, which the block events
  // carry; the window's bar shows the position at each send instead.
}

void ProgressPrinter::SetStatusText(const std::string& text) { Line(err_, text); }

void ProgressPrinter::FileBegun(const run::EntryBegun& begun) {
  entry_ = begun.entry;
  if (begun.entry == 0) unconfirmed_entries_ = 0;  // a new run
  file_count_ = begun.file_count;
  size_ = begun.size;
  done_ = 0;
  transfer_started_ = false;
  warned_unconfirmed_ = false;
  frozen_ = false;
}

void ProgressPrinter::AcknowledgedAfterResend(std::int32_t entry) {
  if (warned_unconfirmed_) return;
  warned_unconfirmed_ = true;
  unconfirmed_entries_ += 1;
  Line(err_, "warning: entry " + std::to_string(entry + 1) +
                 ": a block was acknowledged after it had been resent; this controller's "
                 "acknowledgements carry no block number, so its last block could not be confirmed");
}

void ProgressPrinter::EntryChecked(std::int32_t entry) {
  if (live_) {
    Line(err_, file_desc_caption_ + "  checked");
  } else {
    Line(err_, "  entry " + std::to_string(entry + 1) + " checked");
  }
}

void ProgressPrinter::BlockSent() {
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
    Redraw(false);
  }
}

std::string ProgressPrinter::PackageBar() const {
  return files_caption_ + " " + Bar(files_progress_) + " " + Percent(files_progress_);
}

std::string ProgressPrinter::EntryBar() const {
  const int percent = size_ == 0 ? 100 : static_cast<int>(std::uint64_t{done_} * 100 / size_);
  std::string bar = file_desc_caption_ + " " + Bar(percent) + " " + Percent(percent) + "  " +
                    std::to_string(done_) + "/" + std::to_string(size_) + " B";
  const double seconds = transfer_started_ ? Seconds(last_ack_ - transfer_start_) : 0;
  if (done_ > 0 && seconds > 0) {
    const double rate = done_ / seconds;
    bar += "  " + Rate(rate) + "  " + Duration((size_ - done_) / rate) + " left";
  }
  return bar;
}

void ProgressPrinter::Line(std::FILE* stream, const std::string& text) {
  EraseBars();
  std::fputs(prefix_.c_str(), stream);
  std::fputs(text.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  Redraw(true);
}

void ProgressPrinter::EraseBars() {
  if (!live_ || !bars_drawn_) return;
  // The cursor rests at the end of the second bar: clear it, then the first.
  std::fputs("\r\x1b[2K\x1b[1A\r\x1b[2K", err_);
  std::fflush(err_);
  bars_drawn_ = false;
}

void ProgressPrinter::Redraw(bool force) {
  if (!live_ || frozen_ || file_count_ == 0) return;
  const auto now = clock_.Now();
  if (!force && bars_drawn_ && now - last_draw_ < kRedrawSpacing) return;
  EraseBars();
  std::fputs((PackageBar() + "\n" + EntryBar()).c_str(), err_);
  std::fflush(err_);
  bars_drawn_ = true;
  last_draw_ = now;
}

void ProgressPrinter::Finish() {
  if (!live_ || frozen_) return;
  frozen_ = true;
  if (!bars_drawn_) return;
  EraseBars();
  std::fputs((PackageBar() + "\n" + EntryBar() + "\n").c_str(), err_);
  std::fflush(err_);
}

}  // namespace pkgflash::cli
