#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pkgflash {

// The signature block that may follow a package's last entry. Readers of the
// format stop after the last entry's image, so a signed package loads as an
// unsigned one does; the block signs every byte before it. Layout (integers
// little-endian, no gaps):
//   0  16  magic "<PKG_SIGNATURE>" and a zero byte
//  16   2  version (1)
//  18   2  algorithm (1: Ed25519)
//  20  32  the signer's public key, raw
//  52  32  its fingerprint: SHA-256 of the 32 raw key bytes
//  84  64  the signature over every byte of the file before the block
namespace signature_format {
inline constexpr std::array<std::uint8_t, 16> kMagic = {'<', 'P', 'K', 'G', '_', 'S', 'I', 'G',
                                                        'N', 'A', 'T', 'U', 'R', 'E', '>', 0};
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::uint16_t kAlgorithmEd25519 = 1;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kFingerprintSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kVersionOffset = 16;
inline constexpr std::size_t kAlgorithmOffset = 18;
inline constexpr std::size_t kPublicKeyOffset = 20;
inline constexpr std::size_t kFingerprintOffset = 52;
inline constexpr std::size_t kSignatureOffset = 84;
inline constexpr std::size_t kBlockSize = 148;
}  // namespace signature_format

using PublicKeyBytes = std::array<std::uint8_t, signature_format::kPublicKeySize>;
using FingerprintBytes = std::array<std::uint8_t, signature_format::kFingerprintSize>;
using SignatureBytes = std::array<std::uint8_t, signature_format::kSignatureSize>;

struct SignatureBlock {
  PublicKeyBytes public_key{};
  FingerprintBytes fingerprint{};
  SignatureBytes signature{};
};

// What follows the last entry of a package file.
struct SignatureTrailer {
  enum class Kind {
    None,     // nothing follows the last entry
    Block,    // exactly one well-formed block follows it
    Damaged,  // something else follows: `problem` says what
  };
  Kind kind = Kind::None;
  SignatureBlock block;
  std::string problem;  // English, for Damaged
};

// Reads the bytes that follow the last entry (`after_entries`) as a
// signature block. Its fingerprint is not compared with its key here.
SignatureTrailer ReadSignatureTrailer(std::span<const std::uint8_t> after_entries);

// The block's bytes, to be appended right after the last entry.
std::vector<std::uint8_t> SerializeSignatureBlock(const SignatureBlock& block);

// 64 lowercase hex digits.
std::string FingerprintHex(const FingerprintBytes& fingerprint);

}  // namespace pkgflash
