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

}  // namespace pkgflash::cli
