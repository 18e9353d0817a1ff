#pragma once

#include <memory>
#include <string>

#include "store/serial_store.h"

namespace pkgflash::store {

// A store on a PostgreSQL server (a `postgresql://` URI, as libpq takes it):
// every station of a factory on one database. Reservations that meet another
// station's (a unique violation, a serialization failure) are tried again.
Expected<std::unique_ptr<SerialStore>> OpenPostgresStore(const std::string& uri);

}  // namespace pkgflash::store
