#include "runlog/host_name.h"

#ifdef _WIN32
#include <windows.h>

#include "serial/win32_text.h"
#else
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#endif

namespace pkgflash::runlog {

#ifdef _WIN32
Expected<std::string> HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &length)) {
    return Error(ErrorKind::System, "cannot read the computer's name: " + serial::SystemReason(GetLastError()));
  }
  return serial::Utf8FromWide(std::wstring_view(name, length));
}
#else
Expected<std::string> HostName() {
  // HOST_NAME_MAX leaves out the terminating zero; one more byte, zeroed,
  // ends a name that was cut to fit.
  char name[HOST_NAME_MAX + 2] = {};
  if (::gethostname(name, HOST_NAME_MAX + 1) != 0) {
    return Error(ErrorKind::System, std::string("cannot read the computer's name: ") + std::strerror(errno));
  }
  return std::string(name);
}
#endif

}  // namespace pkgflash::runlog
