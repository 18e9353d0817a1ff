#pragma once

#include <string>

#include "run/run_events.h"
#include "run/run_interfaces.h"

namespace pkgflash::run {

// Turns the run's events into the window's labels, bars, status texts and
// message boxes, with no toolkit of its own: the window binds it to its
// widgets, the command line to its lines.
class WindowRenderer final : public RunObserver {
 public:
  explicit WindowRenderer(RunView& view) : view_(view) {}
  void OnRunEvent(const RunEvent& event) override;

 private:
  RunView& view_;
};

// The message box text of an ended run (empty when the end shows none, as a
// cancel), and its caption.
struct EndMessage {
  std::string text;
  std::string caption;
};
EndMessage EndMessageOf(const RunEnded& ended);
// The status text an outcome leaves (empty for one that changes none).
std::string EndStatusOf(RunEnd outcome);
// «description» (target id in hex): how the texts name a controller.
std::string ControllerName(const std::string& description, const TargetId& target_id);

}  // namespace pkgflash::run
