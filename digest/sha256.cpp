/*
 * Computes SHA-256 as lowercase hex, either over one buffer at once (Sha256Hex) or over pieces fed
 * in turn (Sha256Stream: construct, Add as often as needed, then FinishHex once). Windows builds
 * use CNG and other builds use OpenSSL's EVP interface, and both share the Hex formatting. Each
 * failure gives std::nullopt instead of a partial digest. The stream keeps a failed flag: once a
 * step fails, later Adds do nothing and FinishHex returns nullopt.
 */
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

// Two characters per byte, high nibble first: byte 0x3a becomes "3a", so the 32 bytes give 64
// characters.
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
  // A one-shot hash with no key (null, 0) and no separate hash object.
  const NTSTATUS status = BCryptHash(algorithm, nullptr, 0,
                                     const_cast<PUCHAR>(bytes.data()),
                                     static_cast<ULONG>(bytes.size()), digest.data(),
                                     static_cast<ULONG>(digest.size()));
  // The provider is closed before the status is checked, so it is released on both the success and
  // failure paths.
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!BCRYPT_SUCCESS(status)) return std::nullopt;
  return Hex(digest);
}
#else
std::optional<std::string> Sha256Hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, kDigestSize> digest{};
  unsigned int length = 0;
  // The length check ensures the digest filled all 32 bytes before it is formatted.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != kDigestSize) {
    return std::nullopt;
  }
  return Hex(digest);
}
#endif

#ifdef _WIN32
struct Sha256Stream::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool failed = false;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  // Failure of either call marks the stream failed, and the destructor still releases whichever
  // handle was obtained.
  state_->failed = !BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
                   !BCRYPT_SUCCESS(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256Stream::~Sha256Stream() {
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
  if (state_->algorithm != nullptr) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void Sha256Stream::Add(std::span<const std::uint8_t> bytes) {
  // Empty spans are skipped and never reach the hash.
  if (state_->failed || bytes.empty()) return;
  state_->failed = !BCRYPT_SUCCESS(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()),
                                                  static_cast<ULONG>(bytes.size()), 0));
}

std::optional<std::string> Sha256Stream::FinishHex() {
  std::array<unsigned char, kDigestSize> digest{};
  if (state_->failed ||
      !BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    // Marking failure here too means a second FinishHex also returns nullopt.
    state_->failed = true;
    return std::nullopt;
  }
  state_->failed = true;  // a finished hash takes nothing more
  return Hex(digest);
}
#else
struct Sha256Stream::State {
  EVP_MD_CTX* context = nullptr;
  bool failed = false;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  state_->failed = state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1;
}

// EVP_MD_CTX_free does nothing on null, which covers a failed EVP_MD_CTX_new.
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(state_->context); }

void Sha256Stream::Add(std::span<const std::uint8_t> bytes) {
  if (state_->failed || bytes.empty()) return;
  state_->failed = EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1;
}

std::optional<std::string> Sha256Stream::FinishHex() {
  std::array<unsigned char, kDigestSize> digest{};
  unsigned int length = 0;
  // Finalising is only tried on a stream that has not failed, and the digest must come back at
  // full length.
  const bool done = !state_->failed && EVP_DigestFinal_ex(state_->context, digest.data(), &length) == 1 &&
                    length == kDigestSize;
  state_->failed = true;  // a finished hash takes nothing more
  if (!done) return std::nullopt;
  return Hex(digest);
}
#endif

}  // namespace pkgflash
