#pragma once

#include <memory>
#include <string>

#include "store/serial_store.h"

namespace pkgflash::store {

// A store in one SQLite file (`sqlite:PATH`): one station, or several
// processes on one machine, which take turns at writing (BEGIN IMMEDIATE,
// waiting for one another up to a busy time-out).
Expected<std::unique_ptr<SerialStore>> OpenSqliteStore(const std::string& path, const std::string& uri);

}  // namespace pkgflash::store
