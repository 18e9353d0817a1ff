/*
 * Turns a failed serial-port open into advice for the user. DeviceGroup reads the group that owns
 * the device file through stat and the group database. OpenFailureHint picks its advice by the
 * kind of failure: it uses that group when access was denied and the listed ports when the device
 * is missing.
 */
#include "cli/open_failure_hint.h"

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#endif

namespace pkgflash::cli {

std::string DeviceGroup(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return {};
#else
  struct stat status {};
  // A path that cannot be stat'ed gives no group, and so the generic access hint.
  if (::stat(path.c_str(), &status) != 0) return {};
  const group* owner = ::getgrgid(status.st_gid);
  return owner && owner->gr_name ? owner->gr_name : std::string();
#endif
}

std::string OpenFailureHint(const serial::OpenResult& opened, const std::string& group,
                            const std::vector<serial::PortInfo>& ports) {
  const std::string& path = opened.path;
  switch (opened.failure) {
    case serial::OpenFailure::PermissionDenied:
      // With no known group, or root as the owner, joining a group is no advice, so the hint only
      // points to the file's owner.
      if (group.empty() || group == "root") {
        return "hint: this user may not open " + path +
               "; ask for access to it (see who may: ls -l " + path + ")";
      }
      return "hint: this user may not open " + path + ", which belongs to the group \"" + group +
             "\": add the user to it (sudo usermod -aG " + group +
             " $USER), then log out and in again for it to take effect";
    case serial::OpenFailure::Busy:
      return "hint: another program holds " + path +
             " (a terminal program, a modem manager, another pkgflash); close it and try again";
    case serial::OpenFailure::NoSuchDevice: {
      if (ports.empty()) {
        return "hint: there is no " + path + ", and this machine shows no serial port (pkgflash ports): "
               "is the adapter plugged in?";
      }
      std::string text = "hint: there is no " + path + "; the serial ports of this machine are:";
      for (const serial::PortInfo& port : ports) text += "\n  " + serial::DescribePort(port);
      return text;
    }
    // No failure, or an unclassified one, yields an empty hint, adding nothing to the system's
    // reason.
    case serial::OpenFailure::None:
    case serial::OpenFailure::Other:
      break;
  }
  return {};
}

}  // namespace pkgflash::cli
