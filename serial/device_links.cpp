// The stable names udev gives a serial device: links in /dev/serial/by-id
// (the adapter) and /dev/serial/by-path (its place on the bus).
#include <system_error>

#include "serial/port_list.h"

namespace pkgflash::serial {

std::string LinkLeadingTo(const std::string& port_path, const std::filesystem::path& folder) {
#ifdef _WIN32
  static_cast<void>(port_path);
  static_cast<void>(folder);
  return {};
#else
  std::error_code error;
  const std::filesystem::path device = std::filesystem::canonical(port_path, error);
  if (error) return {};
  // The folder is missing where no USB adapter is plugged in.
  std::filesystem::directory_iterator links(folder, error);
  if (error) return {};
  for (const std::filesystem::directory_entry& link : links) {
    std::error_code link_error;
    const std::filesystem::path target = std::filesystem::canonical(link.path(), link_error);
    if (!link_error && target == device) return link.path().string();
  }
  return {};
#endif
}

std::string SlotName(const std::string& given, const std::string& path,
                     const std::filesystem::path& by_path_folder) {
  const std::string link = LinkLeadingTo(path, by_path_folder);
  return link.empty() ? given : std::filesystem::path(link).filename().string();
}

}  // namespace pkgflash::serial
