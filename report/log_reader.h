#pragma once

#include <functional>
#include <string>

#include "error/error.h"
#include "report/yield_tally.h"

namespace pkgflash::report {

// Reads one run log file a line at a time into `tally`. An empty line is
// passed over; a last line without its line feed that does not parse (a
// crash while it was written) is skipped and told to `warn` with the file
// and line; any other line that is not a valid record fails with the file
// and line (ErrorKind::Package), as does a file that cannot be read.
Status ReadRunLog(const std::string& path, YieldTally& tally, const std::function<void(const std::string&)>& warn);

}  // namespace pkgflash::report
