#include "runlog/log_session.h"

#include "runlog/device_of.h"
#include "runlog/host_name.h"
#include "runlog/run_log.h"

namespace pkgflash::runlog {

Expected<std::unique_ptr<LogSession>> LogSession::Open(const RecordTargets& targets, std::string tool_version) {
  if (targets.empty()) return Error(ErrorKind::Log, "no run log given: the records would be kept nowhere");
  std::vector<std::unique_ptr<RecordSink>> sinks;
  // A new kind of sink is opened here, after the ones before it.
  if (!targets.log_path.empty()) {
    Expected<RunLog> log = RunLog::Open(targets.log_path);
    if (!log) return log.error();
    sinks.push_back(std::make_unique<RunLog>(std::move(*log)));
  }
  std::vector<RecordSink*> borrowed;
  if (targets.store != nullptr) borrowed.push_back(targets.store);
  const Expected<std::string> host = HostName();
  if (!host) return host.error();
  return std::unique_ptr<LogSession>(new LogSession(std::move(sinks), std::move(borrowed), *host,
                                                    std::move(tool_version), targets.operator_name));
}

LogSession::LogSession(std::vector<std::unique_ptr<RecordSink>> sinks, std::vector<RecordSink*> borrowed,
                       std::string host, std::string tool_version, std::optional<std::string> operator_name)
    : sinks_(std::move(sinks)),
      borrowed_(std::move(borrowed)),
      operator_name_(std::move(operator_name)),
      host_(std::move(host)),
      tool_version_(std::move(tool_version)) {}

std::unique_ptr<RunRecorder> LogSession::RecorderFor(const std::string& port, const std::string& port_name,
                                                     const LoggedPackage& package, const run::Clock& clock) {
  Origin origin;
  origin.host = host_;
  origin.tool_version = tool_version_;
  origin.port = port;
  origin.device = DeviceOfPort(port_name);
  origin.package = package.path;
  origin.package_sha256 = package.sha256;
  origin.package_signer = package.signer;
  origin.operator_name = operator_name_;
  // The store first: a "programmed" line in the file then never names a
  // product whose serials the store did not commit as used (a crash between
  // the two leaves the store's record without its line, not a false line).
  std::vector<RecordSink*> sinks(borrowed_.begin(), borrowed_.end());
  for (const std::unique_ptr<RecordSink>& sink : sinks_) sinks.push_back(sink.get());
  return std::make_unique<RunRecorder>(std::move(sinks), std::move(origin), package.package, package.image_sha256,
                                       clock);
}

}  // namespace pkgflash::runlog
