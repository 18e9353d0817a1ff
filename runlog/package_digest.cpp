/*
 * Loads a package while hashing every byte read, giving its SHA-256 and, when asked, the result of
 * checking the signature block after its entries. HashAsRead sits between the loader and the hash,
 * and it keeps a copy of the bytes only when a signature is to be checked.
 */
#include "runlog/package_digest.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "digest/sha256.h"
#include "package/package_format.h"
#include "package/package_signature.h"

namespace pkgflash::runlog {
namespace {

// The largest file whose signature block can be valid: 16 entries of the
// largest image, and the block.
constexpr std::uint64_t kLargestSigned = format::kFirstEntryOffset +
                                         kMaxEntries * (format::kEntryHeaderSize + kMaxImageSize) +
                                         signature_format::kBlockSize;

class HashAsRead final : public ReadBytes {
 public:
  explicit HashAsRead(bool keep) : keep_(keep) {}
  void Read(std::span<const std::uint8_t> bytes) override {
    hash.Add(bytes);
    total += bytes.size();
    // Once the running total passes kLargestSigned, no more bytes are kept, including the chunk
    // that crosses the limit; such a file is later reported as damaged without a check.
    if (keep_ && total <= kLargestSigned) kept.insert(kept.end(), bytes.begin(), bytes.end());
  }
  Sha256Stream hash;
  std::vector<std::uint8_t> kept;
  std::uint64_t total = 0;

 private:
  bool keep_;
};

}  // namespace

Status LoadPackageWithDigest(const std::string& path, FirmwarePackage& package, std::string& package_sha256,
                             LoadDetail* detail, signing::SignatureFound* signature, LoadProgress* progress) {
  const std::filesystem::path file(std::u8string(path.begin(), path.end()));
  LoadDetail unused;
  LoadDetail& found = detail ? *detail : unused;
  HashAsRead read(signature != nullptr);
  // On a failed load the loader's error is returned and package_sha256 is left unchanged.
  if (LoadPackageReadingAll(file, package, read, progress, &found) != LoadResult::Loaded) return found.error;
  const std::optional<std::string> digest = read.hash.FinishHex();
  if (!digest) return Error{ErrorKind::System, "cannot compute the SHA-256 of the package", path};
  package_sha256 = *digest;
  if (signature) {
    // A file this large cannot hold a valid signature block; the message counts the bytes after
    // the last entry, which is total minus bytes_read.
    if (read.total > kLargestSigned) {
      *signature = {signing::SignatureFound::State::Damaged, {},
                    std::to_string(read.total - found.bytes_read) + " bytes after the last entry are not a signature block"};
    } else {
      *signature = signing::CheckSignature(read.kept, static_cast<std::size_t>(found.bytes_read));
    }
  }
  return {};
}

}  // namespace pkgflash::runlog
