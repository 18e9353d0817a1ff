#include "runlog/device_of.h"

#include <system_error>

#ifndef _WIN32
#include "serial/posix_port_path.h"
#endif

namespace pkgflash::runlog {

Device DeviceOf(const std::string& port_path, const std::filesystem::path& by_id_folder) {
  Device device;
  device.path = port_path;
#ifndef _WIN32
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(port_path, error);
  if (error) return device;
  device.path = resolved.string();
  // The folder is missing where no USB adapter is plugged in; then there is no by-id name.
  std::filesystem::directory_iterator links(by_id_folder, error);
  if (error) return device;
  for (const std::filesystem::directory_entry& link : links) {
    std::error_code link_error;
    if (std::filesystem::canonical(link.path(), link_error) == resolved && !link_error) {
      device.by_id = link.path().string();
      break;
    }
  }
#else
  static_cast<void>(by_id_folder);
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
