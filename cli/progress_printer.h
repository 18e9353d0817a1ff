#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "run/clock.h"
#include "run/run_events.h"
#include "run/run_interfaces.h"
#include "cli/run_end_lines.h"
#include "run/window_renderer.h"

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
// It renders the run's events: the window's texts through the window's
// renderer, the bars from the block events, the end from RunEnded. After the
// window's text of a time-out come the controller, phase and sends; in plain
// lines, a time-out or a cancel also says how far the run got.
class ProgressPrinter final : public run::RunObserver, private run::RunView {
 public:
  ProgressPrinter(std::FILE* out, std::FILE* err, bool live, const run::Clock& clock,
                  std::string prefix = {});

  void OnRunEvent(const run::RunEvent& event) override;

  // Leaves the bars, as they last stood, above the shell's prompt.
  void Finish();

  // The two bar lines as they would be drawn now (no escape sequences).
  std::string PackageBar() const;
  std::string EntryBar() const;

 private:
  void SetFilesCaption(const std::string& text) override;
  void SetFilesProgress(int position) override;
  void SetFileDescCaption(const std::string& text) override;
  void SetCurFileProgress(int position) override;
  void SetStatusText(const std::string& text) override;
  void SetOpenEnabled(bool) override {}
  void SetBootCancelCaption(const std::string&) override {}
  void ShowMessage(const std::string&, const std::string&) override {}

  void FileBegun(const run::EntryBegun& begun);
  void BlockSent();
  void BlockAcknowledged(const run::BlockAcknowledged& ack);
  void AcknowledgedAfterResend(std::int32_t entry);
  void EntryChecked(std::int32_t entry);
  void Ended(const run::RunEnded& ended);
  void Line(std::FILE* stream, const std::string& text);
  void Redraw(bool force);
  void EraseBars();

  std::FILE* out_;
  std::FILE* err_;
  const bool live_;
  const run::Clock& clock_;
  const std::string prefix_;
  run::WindowRenderer renderer_{*this};
  RunEndLines end_lines_{clock_};

  std::string files_caption_;
  std::string file_desc_caption_;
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
  bool bars_drawn_ = false;
  bool frozen_ = false;  // the run has ended: the bars stand as they were left
  run::Clock::time_point last_draw_{};
};

}  // namespace pkgflash::cli
