#include "digest/sha256.h"

#include <array>

#ifdef _WIN32
// The Windows build has no OpenSSL; the system's CNG provides the same hash.
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace pkgflash {
namespace {

constexpr std::size_t kDigestSize = 32;

std::string Hex(const std::array<unsigned char, kDigestSize>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

}  // namespace

#ifdef _WIN32
std::optional<std::string> Sha256Hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, kDigestSize> digest{};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return std::nullopt;
  }
  const NTSTATUS status = BCryptHash(algorithm, nullptr, 0,
                                     const_cast<PUCHAR>(bytes.data()),
                                     static_cast<ULONG>(bytes.size()), digest.data(),
                                     static_cast<ULONG>(digest.size()));
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!BCRYPT_SUCCESS(status)) return std::nullopt;
  return Hex(digest);
}
#else
std::optional<std::string> Sha256Hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, kDigestSize> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != kDigestSize) {
    return std::nullopt;
  }
  return Hex(digest);
}
#endif

}  // namespace pkgflash
