// A build without the store library: every store is refused, in words that
// say so, before any port is touched.
#include "store/serial_store.h"

namespace pkgflash::store {

Expected<std::unique_ptr<SerialStore>> OpenStore(const std::string& uri) {
  return Error{ErrorKind::Log, "this build of pkgflash has no store of serial numbers: " + uri + " cannot be opened"};
}

}  // namespace pkgflash::store
