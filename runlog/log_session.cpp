#include "runlog/log_session.h"

#include "runlog/device_of.h"
#include "runlog/host_name.h"
#ifndef _WIN32
#include "serial/posix_port_path.h"
#endif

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

std::unique_ptr<RunRecorder> LogSession::RecorderFor(const std::string& port, const std::string& port_name,
                                                     const LoggedPackage& package, const run::Clock& clock) {
  Origin origin;
  origin.host = host_;
  origin.tool_version = tool_version_;
  origin.port = port;
#ifdef _WIN32
  origin.device = DeviceOf(port_name);
#else
  origin.device = DeviceOf(serial::PosixPortPath(port_name));
#endif
  origin.package = package.path;
  origin.package_sha256 = package.sha256;
  return std::make_unique<RunRecorder>(log_, std::move(origin), package.package, package.image_sha256, clock);
}

}  // namespace pkgflash::runlog
