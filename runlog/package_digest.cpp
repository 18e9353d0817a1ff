#include "runlog/package_digest.h"

#include <cstdint>
#include <filesystem>
#include <span>

#include "digest/sha256.h"

namespace pkgflash::runlog {
namespace {

class HashAsRead final : public ReadBytes {
 public:
  void Read(std::span<const std::uint8_t> bytes) override { hash.Add(bytes); }
  Sha256Stream hash;
};

}  // namespace

Status LoadPackageWithDigest(const std::string& path, FirmwarePackage& package, std::string& package_sha256,
                             LoadDetail* detail) {
  const std::filesystem::path file(std::u8string(path.begin(), path.end()));
  LoadDetail unused;
  LoadDetail& found = detail ? *detail : unused;
  HashAsRead read;
  if (LoadPackageReadingAll(file, package, read, nullptr, &found) != LoadResult::Loaded) return found.error;
  const std::optional<std::string> digest = read.hash.FinishHex();
  if (!digest) return Error{ErrorKind::System, "cannot compute the SHA-256 of the package", path};
  package_sha256 = *digest;
  return {};
}

}  // namespace pkgflash::runlog
