#pragma once

#include <string>

#include "package/expected.h"

namespace pkgflash::runlog {

// This computer's name in UTF-8, for the log's `host`; the error carries the
// system's reason.
Expected<std::string> HostName();

}  // namespace pkgflash::runlog
