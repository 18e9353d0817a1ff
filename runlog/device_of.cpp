/*
 * Resolves a serial port name to the device record the run log stores. On POSIX this is the
 * canonical path plus any by-id and by-path links leading to it; on Windows the name stays
 * unchanged.
 */
#include "runlog/device_of.h"

#include <system_error>

#include "serial/port_list.h"
#ifndef _WIN32
#include "serial/posix_port_path.h"
#endif

namespace pkgflash::runlog {

Device DeviceOf(const std::string& port_path, const std::filesystem::path& by_id_folder,
                const std::filesystem::path& by_path_folder) {
  Device device;
  device.path = port_path;
#ifndef _WIN32
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(port_path, error);
  // canonical with an error code does not throw; on failure the path stays as given and no links
  // are looked up.
  if (error) return device;
  device.path = resolved.string();
  if (std::string link = serial::LinkLeadingTo(port_path, by_id_folder); !link.empty()) device.by_id = std::move(link);
  if (std::string link = serial::LinkLeadingTo(port_path, by_path_folder); !link.empty()) {
    device.by_path = std::move(link);
  }
#else
  static_cast<void>(by_id_folder);
  static_cast<void>(by_path_folder);
#endif
  return device;
}

Device DeviceOfPort(const std::string& port_name) {
#ifdef _WIN32
  return DeviceOf(port_name);
#else
  return DeviceOf(serial::PosixPortPath(port_name));
#endif
}

}  // namespace pkgflash::runlog
