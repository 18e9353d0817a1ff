/*
 * Reads a package file's trailing signature block, collects trusted key fingerprints, decides
 * whether a package may be used, and re-signs packages. CheckSignature reduces the file to a
 * SignatureFound, and RequireTrusted weighs that against the fingerprints gathered by
 * AddTrustedKeys. SignedBytes produces exactly what CheckSignature later verifies: the bytes up to
 * end_of_entries followed by a new block.
 */
#include "signing/package_signer.h"

#include <algorithm>
#include <system_error>

namespace pkgflash::signing {

SignatureFound CheckSignature(std::span<const std::uint8_t> file, std::size_t end_of_entries) {
  SignatureFound found;
  // An offset past the end of the file is clamped, which leaves the trailer read empty.
  end_of_entries = std::min(end_of_entries, file.size());
  const SignatureTrailer trailer = ReadSignatureTrailer(file.subspan(end_of_entries));
  if (trailer.kind == SignatureTrailer::Kind::None) return found;
  if (trailer.kind == SignatureTrailer::Kind::Damaged) {
    found.state = SignatureFound::State::Damaged;
    found.problem = trailer.problem;
    return found;
  }
  // Set before the key check, so a Damaged or Altered result for a readable block still names its
  // key.
  found.fingerprint = FingerprintHex(trailer.block.fingerprint);
  if (FingerprintOf(trailer.block.public_key) != trailer.block.fingerprint) {
    found.state = SignatureFound::State::Damaged;
    found.problem = "the signature block's fingerprint is not that of its key";
    return found;
  }
  if (!SignaturesAvailable()) {
    found.state = SignatureFound::State::Damaged;
    found.problem = kUnavailable;
    return found;
  }
  // The signature covers exactly the bytes before end_of_entries; any change there gives Altered.
  found.state = Verify(trailer.block.public_key, file.first(end_of_entries), trailer.block.signature)
                    ? SignatureFound::State::Valid
                    : SignatureFound::State::Altered;
  return found;
}

// A path that is not a directory, or whose kind cannot be read, is read as one key file. In a
// directory only *.pub names are taken, sorted so fingerprints are added in the same order every
// run. Each of them goes through this function again, and the first failure stops the rest. A
// fingerprint already in the list is added again.
Status AddTrustedKeys(const std::filesystem::path& path, std::vector<std::string>& fingerprints) {
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) {
    const auto key = ReadPublicKey(path);
    if (!key) return key.error();
    fingerprints.push_back(FingerprintHex(FingerprintOf(*key)));
    return {};
  }
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".pub") files.push_back(it->path());
  }
  if (error) return Error{ErrorKind::Usage, path.string() + ": cannot list the trusted keys: " + error.message()};
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    if (Status status = AddTrustedKeys(file, fingerprints); !status) return status;
  }
  return {};
}

Status RequireTrusted(const SignatureFound& found, const std::vector<std::string>& trusted, const std::string& package) {
  // The reason in English for the command line, and in Russian under the
  // windows' heading.
  auto refuse = [&](std::string reason, std::string russian) {
    Error error{ErrorKind::Untrusted, "the package is refused: " + reason, package};
    error.notice = std::string(kUntrustedNotice) + "\n" + russian;
    return error;
  };
  // Checked before the state, so a build without signatures refuses every package with the same
  // reason.
  if (!SignaturesAvailable()) return refuse(kUnavailable, "Подписи пакетов не проверяются в этой сборке.");
  switch (found.state) {
    case SignatureFound::State::None:
      return refuse("it carries no signature", "Пакет не подписан.");
    case SignatureFound::State::Damaged:
      return refuse("its signature block is damaged (" + found.problem + ")", "Блок подписи в пакете повреждён.");
    case SignatureFound::State::Altered:
      return refuse("it was altered after it was signed (the signature by " + found.fingerprint +
                        " does not match its bytes)",
                    "Пакет изменён после подписи: подпись ключа " + found.fingerprint +
                        " не сходится с его содержимым.");
    case SignatureFound::State::Valid:
      break;
  }
  // Compared as hex text, so `trusted` must hold FingerprintHex strings, which is what
  // AddTrustedKeys adds.
  if (std::find(trusted.begin(), trusted.end(), found.fingerprint) == trusted.end()) {
    return refuse("it is signed by a key that is not trusted: " + found.fingerprint,
                  "Пакет подписан ключом, которому здесь не доверяют: " + found.fingerprint + ".");
  }
  return {};
}

Expected<std::vector<std::uint8_t>> SignedBytes(std::span<const std::uint8_t> file, std::size_t end_of_entries,
                                                const SigningKey& key) {
  end_of_entries = std::min(end_of_entries, file.size());
  SignatureBlock block;
  block.public_key = PublicKeyOf(key);
  block.fingerprint = FingerprintOf(block.public_key);
  const auto signature = Sign(key, file.first(end_of_entries));
  if (!signature) return signature.error();
  block.signature = *signature;
  // Whatever followed end_of_entries, an old block included, is dropped and replaced by the new
  // block.
  std::vector<std::uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(end_of_entries));
  const std::vector<std::uint8_t> tail = SerializeSignatureBlock(block);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace pkgflash::signing
