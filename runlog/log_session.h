#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "package/firmware_package.h"
#include "run/clock.h"
#include "runlog/log_records.h"
#include "runlog/record_sink.h"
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
  std::string signer;  // the valid signature's fingerprint, or empty
  std::vector<std::string> image_sha256;
};

// Where a run's records are to be kept, as the front end was given them.
struct RecordTargets {
  std::string log_path;  // the JSON Lines run log (UTF-8); empty: none
  // A store of serial numbers the front end opened (it outlives the
  // session): it keeps every record too. None: no store.
  RecordSink* store = nullptr;
  // Who runs the line, named in every record; none: nobody said.
  std::optional<std::string> operator_name;

  // The JSON Lines run log alone.
  static RecordTargets LogOnly(std::string path) {
    RecordTargets targets;
    targets.log_path = std::move(path);
    return targets;
  }

  // Nothing given: the run keeps no records.
  bool empty() const { return log_path.empty() && store == nullptr; }
};

// The one way a front end keeps a run's records: the record sinks opened
// from what it was given, what every record says alike, and a recorder per
// port and run that writes to all of them.
class LogSession {
 public:
  // Opens every sink `targets` names (one at least) and reads this
  // computer's name; the error names the sink (the log's path) and the
  // system's reason. Callers open the session before any run starts and
  // refuse to start without it.
  static Expected<std::unique_ptr<LogSession>> Open(const RecordTargets& targets, std::string tool_version);

  // A recorder for the port given as `port`, which resolved to `port_name`
  // (the name the run opens), programming `package`; its records name the
  // device as DeviceOfPort gives it.
  std::unique_ptr<RunRecorder> RecorderFor(const std::string& port, const std::string& port_name,
                                           const LoggedPackage& package, const run::Clock& clock);

 private:
  LogSession(std::vector<std::unique_ptr<RecordSink>> sinks, std::vector<RecordSink*> borrowed, std::string host,
             std::string tool_version, std::optional<std::string> operator_name);

  std::vector<std::unique_ptr<RecordSink>> sinks_;
  std::vector<RecordSink*> borrowed_;  // the front end's (the store), written before the session's own
  std::optional<std::string> operator_name_;
  std::string host_;
  std::string tool_version_;
};

}  // namespace pkgflash::runlog
