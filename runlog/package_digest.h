#pragma once

#include <string>

#include "error/error.h"
#include "package/firmware_package.h"
#include "package/package_loader.h"

namespace pkgflash::runlog {

// Loads the package at `path` (UTF-8) from a single read of the file and sets
// `package_sha256` to the SHA-256 of exactly the bytes loaded, so the digest
// shown and logged is that of what is programmed even if the file changes
// meanwhile. On failure the error is the loader's (LoadDetail::error).
Status LoadPackageWithDigest(const std::string& path, FirmwarePackage& package, std::string& package_sha256);

}  // namespace pkgflash::runlog
