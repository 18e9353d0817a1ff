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

// A loaded package as the log names it.
struct LoggedPackage {
  // `package` loaded from the bytes `sha256` is of; it must outlive the
  // recorders made for it.
  LoggedPackage(const FirmwarePackage& loaded, std::string file_path, std::string file_sha256)
      : package(loaded), path(std::move(file_path)), sha256(std::move(file_sha256)), image_sha256(ImageDigests(loaded)) {}
  const FirmwarePackage& package;
  std::string path;  // as given
  std::string sha256;
  std::vector<std::string> image_sha256;
};

// One front end's run log for a session: the open log and what every record
// says alike, with a recorder per port and run.
class LogSession {
 public:
  // Opens the log at `log_path` and reads this computer's name; the error
  // names the path and the system's reason.
  static Expected<std::unique_ptr<LogSession>> Open(const std::string& log_path, std::string tool_version);

  // A recorder for the port given as `port`, which resolved to `port_name`
  // (the name the run opens), programming `package`.
  std::unique_ptr<RunRecorder> RecorderFor(const std::string& port, const std::string& port_name,
                                           const LoggedPackage& package, const run::Clock& clock);

  RunLog& log() { return log_; }

 private:
  LogSession(RunLog log, std::string host, std::string tool_version);

  RunLog log_;
  std::string host_;
  std::string tool_version_;
};

}  // namespace pkgflash::runlog
