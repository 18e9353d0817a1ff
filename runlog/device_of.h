#pragma once

#include <filesystem>
#include <string>

#include "runlog/log_records.h"

namespace pkgflash::runlog {

// The device a port's path leads to, for the log's `device`: the path with
// its links followed (the path itself when it cannot be followed) and the
// links in `by_id_folder` and `by_path_folder` that lead to the same device,
// if any do. On Windows the name stands as it is, without such names.
Device DeviceOf(const std::string& port_path,
                const std::filesystem::path& by_id_folder = "/dev/serial/by-id",
                const std::filesystem::path& by_path_folder = "/dev/serial/by-path");

// The log's `device` for a port the front end resolved to `port_name` (the
// name the run opens), the same for every front end: DeviceOf the path the
// name opens ("COM1" is /dev/ttyS0 on Linux). A front end that opens the
// port again asks again: an adapter plugged in again may be another device.
Device DeviceOfPort(const std::string& port_name);

}  // namespace pkgflash::runlog
