#pragma once

#include <string>

#include "error/error.h"
#include "package/firmware_package.h"
#include "package/package_loader.h"
#include "signing/package_signer.h"

namespace pkgflash::runlog {

// Loads the package at `path` (UTF-8) from a single read of the file and sets
// `package_sha256` to the SHA-256 of the whole file, hashed as it is read:
// the digest shown and logged is that of what is programmed even if the file
// changes meanwhile, and bytes after the last entry are hashed without being
// kept. On failure the error is the loader's (LoadDetail::error); `detail`,
// if given, gets the loader's detail.
// With `signature`, the bytes read are also kept (up to the largest package
// with its block) and the signature block is checked over exactly them: the
// bytes verified are the bytes loaded and programmed. `progress`, if given,
// learns of the package's fields as they are read.
Status LoadPackageWithDigest(const std::string& path, FirmwarePackage& package, std::string& package_sha256,
                             LoadDetail* detail = nullptr, signing::SignatureFound* signature = nullptr,
                             LoadProgress* progress = nullptr);

}  // namespace pkgflash::runlog
