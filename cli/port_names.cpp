#include "cli/port_names.h"

#include "serial/port.h"

namespace pkgflash::cli {

std::string SameDevice(const std::vector<std::string>& given, const std::vector<Expected<std::string>>& ports) {
  std::vector<std::string> identities;
  for (const Expected<std::string>& port : ports) {
    identities.push_back(port ? serial::DeviceIdentity(*port) : std::string());
  }
  for (std::size_t i = 0; i < ports.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const bool same_name = ports[i] && ports[j] && *ports[i] == *ports[j];
      if (same_name || (!identities[i].empty() && identities[i] == identities[j])) {
        return "--port " + given[j] + " and --port " + given[i] + " name the same device";
      }
    }
  }
  return {};
}

}  // namespace pkgflash::cli
