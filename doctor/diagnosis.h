#pragma once

#include <optional>
#include <string>
#include <vector>

#include "package/target_id.h"

namespace pkgflash::doctor {

// One question about a port, answered: its name ("exists", "permission",
// "in-use", "latency", "answers", "echo"), the verdict, what was found, and,
// when it failed, what to do.
struct Check {
  std::string name;
  bool ok = false;
  std::string detail;
  std::optional<std::string> hint;
};

// A controller of the package that answered a probe.
struct Answer {
  int entry = 0;  // from 0, in the package's order
  TargetId target_id{};
  long baud = 0;  // the first rate it answered at
  int revision = 1;
  bool check32 = false;  // it announces the 32-bit image check
};

// What the doctor found on one port.
struct Diagnosis {
  std::string port;  // as given
  std::vector<Check> checks;
  std::vector<Answer> answers;
  bool echo = false;  // the line sent back what was sent to it
  bool ok() const {
    for (const Check& check : checks) {
      if (!check.ok) return false;
    }
    return true;
  }
};

}  // namespace pkgflash::doctor
