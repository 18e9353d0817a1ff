#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "doctor/diagnosis.h"
#include "serial/port.h"

namespace pkgflash::doctor {

// What probing the package's controllers found.
struct ProbeFindings {
  std::vector<Answer> answers;       // in the order of the entries
  std::vector<int> silent;           // entries no rate got an answer from
  bool echo = false;                 // a request of ours came back
  std::string open_failure;          // the system's words when the port could not be opened; then nothing was tried
};

// Probes each of `targets` (the package's entries in order) at each of
// `rates` in turn, for at most `limit` each, until it answers: the port is
// opened at a rate, every entry not yet heard is probed, and the port closed
// again before the next rate. The revision and the capability bits come from
// the probe reply (bytes 30-31 of a 32-byte reply; bit 0: the 32-bit check).
ProbeFindings ProbeControllers(std::unique_ptr<serial::Port> port, const std::string& path, const std::vector<TargetId>& targets,
                               const std::vector<long>& rates,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

// The rates the doctor tries: every rate the command line takes, 115200
// first, then the others in rising order.
std::vector<long> DoctorRates();

// The checks "answers" and "echo" from what the probes found; `descriptions`
// name the entries (UTF-8).
std::vector<Check> AnswerChecks(const ProbeFindings& found, const std::vector<TargetId>& targets,
                                const std::vector<std::string>& descriptions, const std::vector<long>& rates);

}  // namespace pkgflash::doctor
