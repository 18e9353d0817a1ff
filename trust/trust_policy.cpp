/*
 * Builds the set of trusted key fingerprints from the machine-wide folder and the --trust paths,
 * then admits a package against a pinned SHA-256 and that set. LoadAdmittedPackage does this in
 * order: it reads the keys, then loads the package once, which yields its digest and the signature
 * found. It then checks the pin alone, using an empty policy, and after that the signature, so
 * each refusal names the check that failed.
 */
#include "trust/trust_policy.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "runlog/package_digest.h"

namespace pkgflash::trust {
namespace {

// A key named for trust that cannot be read: the windows say which.
Error KeyRefused(Error error, const std::string& key) {
  // The notice is the text the windows show; the message and kind come from the signing error.
  error.notice = "Невозможно прочитать доверенный ключ " + key + " !";
  return error;
}

}  // namespace

Expected<TrustPolicy> ReadTrustPolicy(const std::vector<std::string>& trust, bool machine_wide) {
  TrustPolicy policy;
  if (machine_wide) {
    const std::filesystem::path folder = MachineTrustedKeysFolder();
    std::error_code error;
    // A missing folder, or one that cannot be examined, adds no keys and requires nothing.
    if (std::filesystem::is_directory(folder, error)) {
      if (Status status = signing::AddTrustedKeys(folder, policy.fingerprints); !status) {
        Error refused = KeyRefused(status.error(), folder.string());
        // Only a machine-folder failure is turned into Untrusted with a hint; a --trust failure
        // keeps the signing error's kind.
        refused.kind = ErrorKind::Untrusted;
        refused.hint = "The machine-wide trusted keys are in " + folder.string() + "; mend or remove that file.";
        return refused;
      }
      // A folder that holds no key does not require a signature.
      policy.required = !policy.fingerprints.empty();
    }
  }
  for (const std::string& path : trust) {
    if (Status status = signing::AddTrustedKeys(std::u8string(path.begin(), path.end()), policy.fingerprints);
        !status) {
      return KeyRefused(status.error(), path);
    }
    // Any --trust path requires a signature, even one that adds no fingerprint.
    policy.required = true;
  }
  return policy;
}

Status AdmitPackage(const TrustPolicy& policy, const signing::SignatureFound& found, const std::string& pin,
                    const std::string& package_sha256, const std::string& package) {
  if (!pin.empty()) {
    std::string wanted = pin;
    // The pin is lowercased and then compared exactly, so an uppercase pin matches a lowercase
    // digest.
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
    if (wanted != package_sha256) {
      Error error{ErrorKind::Untrusted,
                  "the package is refused: its SHA-256 is " + package_sha256 + ", not the pinned " + wanted, package};
      error.notice = "Это не тот пакет, что задан его SHA-256 !\nSHA-256 пакета: " + package_sha256 +
                     "\nЗаданный SHA-256: " + wanted;
      return error;
    }
  }
  // With the pin passed or absent and no keys required, the package is admitted whatever its
  // signature.
  if (!policy.required) return {};
  return signing::RequireTrusted(found, policy.fingerprints, package);
}

std::string SignerOf(const signing::SignatureFound& found) {
  // An absent or invalid signature records no signer.
  return found.state == signing::SignatureFound::State::Valid ? found.fingerprint : std::string();
}

Expected<AdmittedPackage> LoadAdmittedPackage(const std::string& path, const AdmissionOptions& options,
                                              FirmwarePackage& package, LoadProgress* progress) {
  // The keys first: a key that cannot be read stops the run before the package is.
  const auto policy = ReadTrustPolicy(options.trust);
  if (!policy) return policy.error();
  signing::SignatureFound found;
  AdmittedPackage admitted;
  if (Status loaded = runlog::LoadPackageWithDigest(path, package, admitted.sha256, nullptr, &found, progress);
      !loaded) {
    return loaded.error();
  }
  // TrustPolicy{} leaves `required` false, so this call checks only the pin.
  if (Status pinned = AdmitPackage(TrustPolicy{}, found, options.package_sha256, admitted.sha256, path); !pinned) {
    return pinned.error();
  }
  // An empty pin skips the pin check, leaving only the key policy.
  if (Status trusted = AdmitPackage(*policy, found, {}, admitted.sha256, path); !trusted) {
    // With --trust given the error is returned unchanged; otherwise only the machine folder
    // required a signature.
    if (!options.trust.empty()) return trusted.error();
    // Only the machine asked for a signature: say where its keys are.
    Error error = trusted.error();
    error.hint = std::string("This machine requires packages signed by a key in ") + MachineTrustedKeysFolder() + ".";
    error.notice += std::string("\nНа этом компьютере принимаются только пакеты, подписанные ключом из папки ") +
                    MachineTrustedKeysFolder() + ".";
    return error;
  }
  admitted.signer = SignerOf(found);
  return admitted;
}

}  // namespace pkgflash::trust
