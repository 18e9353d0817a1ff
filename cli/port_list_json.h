#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "serial/port_list.h"

namespace pkgflash::cli {

// `pkgflash ports --json`: one object per port. `by_id` and `by_path` are
// null when the port has no such name, as in the run log's device; the other fields are strings,
// empty when the system does not know them.
nlohmann::ordered_json PortListJson(const std::vector<serial::PortInfo>& ports);

}  // namespace pkgflash::cli
