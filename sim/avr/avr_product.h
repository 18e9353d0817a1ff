#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/avr/avr_controller.h"
#include "sim/avr/shared_line.h"
#include "sim/pseudo_terminal.h"

namespace pkgflash::sim::avr {

struct ProductSettings {
  std::string firmware_path;
  ControllerSettings controller;  // all but the id, shared by every core
  std::vector<TargetId> ids;      // one core each
};

// A product of AVR controllers on one serial line, exposed as a
// pseudo-terminal and run in step with the wall clock.
class AvrProduct {
 public:
  explicit AvrProduct(ProductSettings settings);
  ~AvrProduct();

  bool Open(std::string& error);
  const std::string& port_path() const { return pty_.slave_path(); }
  // Serves the line until `stop` is set or `duration_s` has passed; each time
  // `reset` is set, every core is reset and `reset` cleared.
  bool Run(const std::atomic<bool>& stop, std::atomic<bool>& reset,
           std::optional<double> duration_s, std::string& error);

  const std::vector<std::unique_ptr<AvrController>>& controllers() const { return controllers_; }
  const LineCounters& line_counters() const { return line_->counters(); }
  // Slowest simulation of one slice against the wall time it stood for.
  double max_slice_load() const { return max_slice_load_; }

 private:
  double ToolBaud() const;
  bool ReadFromTool(std::int64_t now_ns, std::string& error);
  bool WriteToTool(std::int64_t now_ns, std::string& error);

  ProductSettings settings_;
  PseudoTerminal pty_;
  int settings_fd_ = -1;  // the tool's side, only to read the speed it set
  std::vector<std::unique_ptr<AvrController>> controllers_;
  std::unique_ptr<SharedLine> line_;
  double max_slice_load_ = 0;
};

}  // namespace pkgflash::sim::avr
