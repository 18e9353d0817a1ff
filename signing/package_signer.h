#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"
#include "signing/signing_keys.h"

namespace pkgflash::signing {

// What a package file's signature block says about it.
struct SignatureFound {
  enum class State {
    None,     // no block: nothing follows the last entry
    Valid,    // the block's key signed every byte before it
    Altered,  // a well-formed block whose signature does not match the bytes
    Damaged,  // a block that cannot be read, or whose fingerprint is not its key's
  };
  State state = State::None;
  std::string fingerprint;  // 64 hex digits of the block's key, when the block is readable
  std::string problem;      // English, for Damaged
};

// Checks the signature of a whole package file, `end_of_entries` being the
// offset right after its last entry (LoadDetail::bytes_read).
SignatureFound CheckSignature(std::span<const std::uint8_t> file, std::size_t end_of_entries);

// The fingerprints of the keys a `--trust` value names: a public key file, or
// a folder whose *.pub files are all trusted.
Status AddTrustedKeys(const std::filesystem::path& path, std::vector<std::string>& fingerprints);

// The windows' heading of a package refused for its signature.
inline constexpr const char* kUntrustedNotice = "Пакет не подписан доверенным ключом";

// Success only for a valid signature by one of `trusted`; otherwise an
// Untrusted error naming the package and the reason; its notice is the
// heading and the reason in Russian, on two lines.
Status RequireTrusted(const SignatureFound& found, const std::vector<std::string>& trusted, const std::string& package);

// The file's bytes up to its last entry followed by a new signature block by `key`.
Expected<std::vector<std::uint8_t>> SignedBytes(std::span<const std::uint8_t> file, std::size_t end_of_entries,
                                                const SigningKey& key);

}  // namespace pkgflash::signing
