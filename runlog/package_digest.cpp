#include "runlog/package_digest.h"

#include <cstdint>
#include <filesystem>
#include <vector>

#include "digest/sha256.h"

namespace pkgflash::runlog {

Status LoadPackageWithDigest(const std::string& path, FirmwarePackage& package, std::string& package_sha256) {
  const std::filesystem::path file(std::u8string(path.begin(), path.end()));
  std::vector<std::uint8_t> bytes;
  LoadDetail detail;
  if (ReadPackageFile(file, bytes, &detail) != LoadResult::Loaded) return detail.error;
  if (LoadPackageFromBytes(bytes, file, package, nullptr, &detail) != LoadResult::Loaded) return detail.error;
  const std::optional<std::string> digest = Sha256Hex(bytes);
  if (!digest) return Error{ErrorKind::System, "cannot compute the SHA-256 of the package", path};
  package_sha256 = *digest;
  return {};
}

}  // namespace pkgflash::runlog
