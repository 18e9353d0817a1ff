#include "runlog/log_session.h"

#include "runlog/device_of.h"
#include "runlog/host_name.h"

namespace pkgflash::runlog {

Expected<std::unique_ptr<LogSession>> LogSession::Open(const std::string& log_path, std::string tool_version) {
  Expected<RunLog> log = RunLog::Open(log_path);
  if (!log) return log.error();
  const Expected<std::string> host = HostName();
  if (!host) return host.error();
  return std::unique_ptr<LogSession>(new LogSession(std::move(*log), *host, std::move(tool_version)));
}

LogSession::LogSession(RunLog log, std::string host, std::string tool_version)
    : log_(std::move(log)), host_(std::move(host)), tool_version_(std::move(tool_version)) {}

std::unique_ptr<RunRecorder> LogSession::RecorderFor(const std::string& port, const std::string& port_path,
                                                     const LoggedPackage& package, const run::Clock& clock) {
  Origin origin;
  origin.host = host_;
  origin.tool_version = tool_version_;
  origin.port = port;
  origin.device = DeviceOf(port_path);
  origin.package = package.path;
  origin.package_sha256 = package.sha256;
  return std::make_unique<RunRecorder>(log_, std::move(origin), package.package, package.image_sha256, clock);
}

}  // namespace pkgflash::runlog
