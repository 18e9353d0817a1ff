#pragma once

#include <string_view>

namespace pkgflash::runlog {

// How an entry attempt or a whole product ended, as the run log records it.
enum class Result {
  kProgrammed,   // written and acknowledged (and checked, where the bootloader checks)
  kTimeout,      // the controller did not answer in time
  kRefused,      // the bootloader refused the image or a block
  kCheckFailed,  // the bootloader's image check did not pass
  kPortLost,     // the port went away during the run
  kPortError,    // the port could not be opened or used
  kCancelled,    // the operator or a signal stopped the run
  kLogError,     // the run log could not be written, so the product is not recorded
};

// The word the log uses for `result`: "programmed", "timeout", ...
std::string_view ResultText(Result result);

}  // namespace pkgflash::runlog
