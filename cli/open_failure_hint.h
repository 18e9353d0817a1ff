#pragma once

#include <string>
#include <vector>

#include "serial/port.h"
#include "serial/port_list.h"

namespace pkgflash::cli {

// The group that owns the device at `path` ("dialout"), or empty when it
// cannot be learnt (and always on Windows).
std::string DeviceGroup(const std::string& path);

// What the user can do about a failed open, as one line: for a lack of rights
// the group to join (`group`, when known), for a held port that another
// program has it, for a missing device the ports that do exist. Empty when
// there is nothing more to say than the system's reason.
std::string OpenFailureHint(const serial::OpenResult& opened, const std::string& group,
                            const std::vector<serial::PortInfo>& ports);

}  // namespace pkgflash::cli
