#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run/run_events.h"

namespace pkgflash::cli {

// What the command line says while a run goes on, in its own language: the
// window's Russian texts belong to the window.
inline constexpr std::string_view kWaitingText = "waiting for the controller to answer...";
// While the probing goes on: how long it has waited, in whole seconds.
inline std::string WaitingText(long seconds) {
  return "waiting for the controller to answer (" + std::to_string(seconds) + " s)";
}
inline constexpr std::string_view kProgrammingText = "programming the controller...";
// An entry whose flash already held its image (--skip-unchanged): nothing was sent.
inline constexpr std::string_view kSkippedText = "unchanged, skipped";

// The entries (counted from 0) a run skipped as unchanged, counted from 1:
// "entries 1, 3 skipped as unchanged (their flash already held the image)";
// empty for none.
inline std::string SkippedEntriesText(const std::vector<std::int32_t>& entries) {
  if (entries.empty()) return {};
  std::string text = entries.size() == 1 ? "entry " : "entries ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(entries[i] + 1);
  }
  return text + " skipped as unchanged (" + (entries.size() == 1 ? "its" : "their") +
         " flash already held the image)";
}

// A port's state at the end of its run, in a word or two, for the live board.
inline std::string_view EndStateText(run::RunEnd outcome) {
  switch (outcome) {
    case run::RunEnd::Completed: return "programmed";
    case run::RunEnd::TimedOut: return "time-out";
    case run::RunEnd::Cancelled: return "interrupted";
    case run::RunEnd::Refused: return "refused";
    case run::RunEnd::CheckFailed: return "check failed";
    case run::RunEnd::PortLost: return "port lost";
    case run::RunEnd::LogFailed: return "log not written, not programmed";
    case run::RunEnd::OpenFailed: return "cannot open the port";
    case run::RunEnd::EmptyPackage: return "no image in the package";
    case run::RunEnd::None: break;
  }
  return {};
}

}  // namespace pkgflash::cli
