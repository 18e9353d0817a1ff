#include "cli/trusted_keys.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace pkgflash::cli {

Expected<TrustPolicy> ReadTrustPolicy(const std::vector<std::string>& trust, bool machine_wide) {
  TrustPolicy policy;
  if (machine_wide) {
    const std::filesystem::path folder = MachineTrustedKeysFolder();
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) {
      if (Status status = signing::AddTrustedKeys(folder, policy.fingerprints); !status) {
        Error refused = status.error();
        refused.kind = ErrorKind::Untrusted;
        refused.hint = "The machine-wide trusted keys are in " + folder.string() + "; mend or remove that file.";
        return refused;
      }
      policy.required = !policy.fingerprints.empty();
    }
  }
  for (const std::string& path : trust) {
    if (Status status = signing::AddTrustedKeys(std::u8string(path.begin(), path.end()), policy.fingerprints);
        !status) {
      return status.error();
    }
    policy.required = true;
  }
  return policy;
}

Status AdmitPackage(const TrustPolicy& policy, const signing::SignatureFound& found, const std::string& pin,
                    const std::string& package_sha256, const std::string& package) {
  if (!pin.empty()) {
    std::string wanted = pin;
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
    if (wanted != package_sha256) {
      Error error{ErrorKind::Untrusted,
                  "the package is refused: its SHA-256 is " + package_sha256 + ", not the pinned " + wanted, package};
      error.notice = "Пакет не тот, что задан его SHA-256";
      return error;
    }
  }
  if (!policy.required) return {};
  return signing::RequireTrusted(found, policy.fingerprints, package);
}

std::string SignerOf(const signing::SignatureFound& found) {
  return found.state == signing::SignatureFound::State::Valid ? found.fingerprint : std::string();
}

Status LoadAdmittedPackage(const std::string& path, const AdmissionOptions& options, FirmwarePackage& package,
                           std::string& package_sha256, std::string& signer) {
  // The keys first: a key that cannot be read stops the run before the package is.
  const auto policy = ReadTrustPolicy(options.trust);
  if (!policy) return policy.error();
  signing::SignatureFound found;
  if (Status loaded = runlog::LoadPackageWithDigest(path, package, package_sha256, nullptr, &found); !loaded) {
    return loaded;
  }
  if (Status admitted = AdmitPackage(*policy, found, options.package_sha256, package_sha256, path); !admitted) {
    if (!options.trust.empty() || !policy->required) return admitted;
    Error error = admitted.error();
    error.hint = std::string("This machine requires packages signed by a key in ") + MachineTrustedKeysFolder() + ".";
    return error;
  }
  signer = SignerOf(found);
  return {};
}

void AddAdmissionOptions(CLI::App& command, AdmissionOptions& options) {
  command
      .add_option("--trust", options.trust,
                  "program only a package signed by this key (a .pub file, or a folder whose *.pub files are "
                  "all trusted); repeatable. Any other package is refused, exit status 8, before a port is opened")
      ->type_name("KEY");
  command
      .add_option("--package-sha256", options.package_sha256,
                  "program only the package whose SHA-256 (as info --json shows it) is HEX; another is refused, "
                  "exit status 8, before a port is opened")
      ->type_name("HEX")
      ->check([](const std::string& value) {
        if (value.size() != 64 || value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
          return std::string("give 64 hex digits");
        }
        return std::string();
      });
}

}  // namespace pkgflash::cli
