#include "runlog/log_session.h"

#include "runlog/device_of.h"
#include "runlog/host_name.h"

namespace pkgflash::runlog {

Expected<std::unique_ptr<LogSession>> LogSession::Open(const std::string& log_path, std::string tool_version,
                                                        std::string package_path, std::string package_sha256,
                                                        const FirmwarePackage& package) {
  Expected<RunLog> log = RunLog::Open(log_path);
  if (!log) return log.error();
  const Expected<std::string> host = HostName();
  if (!host) return host.error();
  Origin common;
  common.host = *host;
  common.tool_version = std::move(tool_version);
  common.package = std::move(package_path);
  common.package_sha256 = std::move(package_sha256);
  return std::unique_ptr<LogSession>(new LogSession(std::move(*log), std::move(common), package));
}

LogSession::LogSession(RunLog log, Origin common, const FirmwarePackage& package)
    : log_(std::move(log)), common_(std::move(common)), package_(package), image_sha256_(ImageDigests(package)) {}

std::unique_ptr<RunRecorder> LogSession::RecorderFor(const std::string& port, const std::string& port_path,
                                                     const run::Clock& clock) {
  Origin origin = common_;
  origin.port = port;
  origin.device = DeviceOf(port_path);
  return std::make_unique<RunRecorder>(log_, std::move(origin), package_, image_sha256_, clock);
}

}  // namespace pkgflash::runlog
