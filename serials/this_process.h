#pragma once

#include <string>

#include "error/error.h"
#include "store/serial_store.h"

namespace pkgflash::serials {

// This process as the holder of the reservations it makes for the product on
// `port`: the computer's name, the process id and when the process started
// (so that a reused id is not taken for this process once it is gone).
Expected<store::Holder> ThisProcess(const std::string& port);

}  // namespace pkgflash::serials
