/*
 * Resetting each pointer frees its buffer and leaves the entry absent.
 */
#include "package/firmware_package.h"

namespace pkgflash {

void ReleaseImages(FirmwarePackage& package) {
  for (PackageEntry& entry : package.entries) entry.data.reset();
}

}  // namespace pkgflash
