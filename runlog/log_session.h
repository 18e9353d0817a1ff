#pragma once

#include <memory>
#include <string>
#include <vector>

#include "error/error.h"
#include "package/firmware_package.h"
#include "run/clock.h"
#include "runlog/log_records.h"
#include "runlog/run_log.h"
#include "runlog/run_recorder.h"

namespace pkgflash::runlog {

// One front end's run log for a session with one package: the open log and
// what every record says alike but the port, with a recorder per port.
class LogSession {
 public:
  // Opens the log at `log_path` and reads this computer's name; the error
  // names the path and the system's reason. `package` must outlive the
  // session and its recorders, loaded from the bytes `package_sha256` is of.
  static Expected<std::unique_ptr<LogSession>> Open(const std::string& log_path, std::string tool_version,
                                                     std::string package_path, std::string package_sha256,
                                                     const FirmwarePackage& package);

  // A recorder for the port given as `port`, which leads to the device at
  // `port_path` (on Windows its COM name).
  std::unique_ptr<RunRecorder> RecorderFor(const std::string& port, const std::string& port_path,
                                           const run::Clock& clock);

  RunLog& log() { return log_; }

 private:
  LogSession(RunLog log, Origin common, const FirmwarePackage& package);

  RunLog log_;
  Origin common_;  // without port and device
  const FirmwarePackage& package_;
  std::vector<std::string> image_sha256_;
};

}  // namespace pkgflash::runlog
