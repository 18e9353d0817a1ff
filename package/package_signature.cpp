/*
 * Reads and writes the signature block that may follow a package's last entry.
 * ReadSignatureTrailer classifies those trailing bytes: none, a well-formed Ed25519 block, or
 * damaged with a reason. A damaged trailer carries a message in the loader's "N bytes ..." style.
 * SerializeSignatureBlock writes a block in the layout the reader checks, and FingerprintHex
 * renders a fingerprint for display.
 */
#include "package/package_signature.h"

#include <algorithm>

namespace pkgflash {
namespace {

using namespace signature_format;

std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  // The low byte comes first, matching the package's little-endian integers.
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

void Append16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

template <std::size_t N>
void Copy(std::span<const std::uint8_t> bytes, std::size_t at, std::array<std::uint8_t, N>& into) {
  // The caller has already checked that the span holds the whole block, so reading N bytes at `at`
  // stays in range.
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), N, into.begin());
}

SignatureTrailer Damaged(std::string problem) {
  SignatureTrailer trailer;
  trailer.kind = SignatureTrailer::Kind::Damaged;
  trailer.problem = std::move(problem);
  return trailer;
}

}  // namespace

SignatureTrailer ReadSignatureTrailer(std::span<const std::uint8_t> after_entries) {
  // No trailing bytes gives a default-constructed trailer, not a damaged one.
  if (after_entries.empty()) return {};
  const std::size_t size = after_entries.size();
  // The magic is tested before any size check, so trailing bytes that are not a block at all are
  // reported as such rather than as a cut-short block.
  if (size < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), after_entries.begin())) {
    return Damaged(std::to_string(size) + " bytes after the last entry are not a signature block");
  }
  if (size < kBlockSize) {
    return Damaged("the signature block is cut short (" + std::to_string(size) + " of " +
                   std::to_string(kBlockSize) + " bytes)");
  }
  // The block must fill the tail exactly; any extra bytes after it make the trailer damaged.
  if (size > kBlockSize) {
    return Damaged(std::to_string(size - kBlockSize) + " bytes follow the signature block");
  }
  if (const std::uint16_t version = Read16(after_entries, kVersionOffset); version != kVersion) {
    return Damaged("the signature block has version " + std::to_string(version) + "; this build reads version " +
                   std::to_string(kVersion));
  }
  if (const std::uint16_t algorithm = Read16(after_entries, kAlgorithmOffset); algorithm != kAlgorithmEd25519) {
    return Damaged("the signature block names algorithm " + std::to_string(algorithm) +
                   "; this build knows only 1 (Ed25519)");
  }
  // Fields are taken only after the size, version and algorithm all pass.
  SignatureTrailer trailer;
  trailer.kind = SignatureTrailer::Kind::Block;
  Copy(after_entries, kPublicKeyOffset, trailer.block.public_key);
  Copy(after_entries, kFingerprintOffset, trailer.block.fingerprint);
  Copy(after_entries, kSignatureOffset, trailer.block.signature);
  return trailer;
}

std::vector<std::uint8_t> SerializeSignatureBlock(const SignatureBlock& block) {
  // Written in the order magic, version, algorithm, public key, fingerprint, signature.
  // ReadSignatureTrailer finds these through its offset constants, and the two must agree for a
  // block to read back.
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  Append16(out, kVersion);
  Append16(out, kAlgorithmEd25519);
  out.insert(out.end(), block.public_key.begin(), block.public_key.end());
  out.insert(out.end(), block.fingerprint.begin(), block.fingerprint.end());
  out.insert(out.end(), block.signature.begin(), block.signature.end());
  return out;
}

std::string FingerprintHex(const FingerprintBytes& fingerprint) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : fingerprint) {
    // Two lowercase digits per byte, high nibble first; for example, 0xA7 becomes "a7".
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

}  // namespace pkgflash
