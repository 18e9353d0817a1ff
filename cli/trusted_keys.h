#pragma once

#include <string>
#include <vector>

#include "error/error.h"
#include "runlog/package_digest.h"

namespace pkgflash::cli {

// The keys a run trusts: those named by --trust (a .pub file or a folder of
// them) and those in the machine-wide folder, which no option switches off.
struct TrustPolicy {
  std::vector<std::string> fingerprints;
  bool required = false;  // --trust was given, or the machine-wide folder holds a key
};

// The machine-wide folder, fixed when the executable was built
// (cli/machine_trust_folder.cpp, linked into each program).
const char* MachineTrustedKeysFolder();

Expected<TrustPolicy> ReadTrustPolicy(const std::vector<std::string>& trust, bool machine_wide = true);

// Refuses (ErrorKind::Untrusted) a package that the policy or the pinned
// digest (`package_sha256_pin`, empty for none) does not admit.
Status AdmitPackage(const TrustPolicy& policy, const signing::SignatureFound& found, const std::string& pin,
                    const std::string& package_sha256, const std::string& package);

// The signer to record: the fingerprint of a valid signature, or empty.
std::string SignerOf(const signing::SignatureFound& found);

}  // namespace pkgflash::cli
