#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "error/error.h"
#include "package/package_signature.h"

namespace pkgflash::signing {

// A private Ed25519 key held in memory only while a package is signed; it is
// never printed, logged or written anywhere but the file it was generated into.
class SigningKey {
 public:
  struct Handle;
  explicit SigningKey(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  const Handle& handle() const { return *handle_; }

 private:
  std::shared_ptr<Handle> handle_;
};

// Whether this build can check signatures (every build can: Linux with
// OpenSSL, Windows with libgcrypt, where keys are neither made nor used to
// sign). A build that could not would refuse every check asked for.
bool SignaturesAvailable();
inline constexpr const char* kUnavailable = "signature checks are not available in this build";

// SHA-256 of the 32 raw key bytes.
FingerprintBytes FingerprintOf(const PublicKeyBytes& key);

// Writes `path` (the private key, PEM, mode 0600) and `path`.pub (the public
// key, PEM); refuses when either exists.
Status GenerateKeyFiles(const std::filesystem::path& path);

// Reads a PEM private key; refuses a file that group or others may read, with
// the command that fixes it.
Expected<SigningKey> ReadSigningKey(const std::filesystem::path& path);

// The public key of a PEM public key file, or of a private key file (checked
// as ReadSigningKey checks it).
Expected<PublicKeyBytes> ReadPublicKey(const std::filesystem::path& path);

PublicKeyBytes PublicKeyOf(const SigningKey& key);
Expected<SignatureBytes> Sign(const SigningKey& key, std::span<const std::uint8_t> bytes);
// True only for a valid signature of `bytes` by `key`.
bool Verify(const PublicKeyBytes& key, std::span<const std::uint8_t> bytes, const SignatureBytes& signature);

}  // namespace pkgflash::signing
