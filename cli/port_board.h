#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "run/clock.h"
#include "run/run_events.h"

namespace pkgflash::cli {

// Several products at once on a terminal: one live line per port (port,
// entry i/n and its description, percent, rate, state), redrawn in place at
// the bottom of `err`; the end of each run scrolls above the lines as
// "PORT: message".
class PortBoard {
 public:
  PortBoard(std::FILE* err, const run::Clock& clock);
  ~PortBoard();
  PortBoard(const PortBoard&) = delete;
  PortBoard& operator=(const PortBoard&) = delete;

  // The observer of the run on `port`; rows stand in the order they are added.
  run::RunObserver& AddPort(const std::string& port);
  // Called often while the runs go on: a row that waits for its bootloader
  // says how long it has waited, its count redrawn each second.
  void Tick();
  // Leaves the lines as they last stood above the shell's prompt.
  void Finish();

  // The line of row `index` as it would be drawn now (no escape sequences).
  std::string RowText(std::size_t index) const;

 private:
  class Row;
  void Redraw(bool force);
  void Erase();
  void Scroll(const std::string& line);

  std::FILE* err_;
  const run::Clock& clock_;
  std::vector<std::unique_ptr<Row>> rows_;
  bool drawn_ = false;
  bool finished_ = false;
  run::Clock::time_point last_draw_{};
};

}  // namespace pkgflash::cli
