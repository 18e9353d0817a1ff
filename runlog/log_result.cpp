#include "runlog/log_result.h"

namespace pkgflash::runlog {

std::string_view ResultText(Result result) {
  switch (result) {
    case Result::kProgrammed:
      return "programmed";
    case Result::kTimeout:
      return "timeout";
    case Result::kRefused:
      return "refused";
    case Result::kCheckFailed:
      return "check-failed";
    case Result::kPortLost:
      return "port-lost";
    case Result::kPortError:
      return "port-error";
    case Result::kCancelled:
      return "cancelled";
    case Result::kLogError:
      return "log-error";
  }
  // Not reached for a valid value; a stray one must never read as success.
  return "log-error";
}

}  // namespace pkgflash::runlog
