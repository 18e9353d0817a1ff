#include "serial/port.h"

namespace pkgflash::serial {

Error OpenError(const OpenResult& opened) {
  // An open that failed without the system's words still fails; say where.
  std::string message = opened.reason;
  if (message.empty()) message = "cannot open " + opened.path + " (stage " + std::to_string(opened.stage) + ")";
  return Error{ErrorKind::Port, std::move(message)};
}

}  // namespace pkgflash::serial
