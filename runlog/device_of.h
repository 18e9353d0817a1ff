#pragma once

#include <filesystem>
#include <string>

#include "runlog/log_records.h"

namespace pkgflash::runlog {

// The device a port's path leads to, for the log's `device`: the path with
// its links followed (the path itself when it cannot be followed) and the
// link in `by_id_folder` that leads to the same device, if one does. On
// Windows the name stands as it is, without a by-id name.
Device DeviceOf(const std::string& port_path,
                const std::filesystem::path& by_id_folder = "/dev/serial/by-id");

}  // namespace pkgflash::runlog
