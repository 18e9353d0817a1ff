#pragma once

#include <string>
#include <vector>

#include "error/error.h"
#include "package/firmware_package.h"
#include "package/package_loader.h"
#include "signing/package_signer.h"

namespace pkgflash::trust {

// The keys a run trusts: those named by --trust (a .pub file or a folder of
// them) and those in the machine-wide folder, which no option switches off.
struct TrustPolicy {
  std::vector<std::string> fingerprints;
  bool required = false;  // --trust was given, or the machine-wide folder holds a key
};

// The machine-wide folder, fixed when the executable was built
// (trust/machine_trust_folder.cpp, compiled into each program by
// pkgflash_trust_folder in trust/CMakeLists.txt).
const char* MachineTrustedKeysFolder();

// A key that cannot be read refuses the run; the error's notice is the
// windows' text.
Expected<TrustPolicy> ReadTrustPolicy(const std::vector<std::string>& trust, bool machine_wide = true);

// Refuses (ErrorKind::Untrusted) a package that the policy or the pinned
// digest (`pin`, empty for none) does not admit. The error's message is
// English, its notice the windows' Russian text with the reason.
Status AdmitPackage(const TrustPolicy& policy, const signing::SignatureFound& found, const std::string& pin,
                    const std::string& package_sha256, const std::string& package);

// What every front end that programs takes to admit a package.
struct AdmissionOptions {
  std::vector<std::string> trust;  // --trust
  std::string package_sha256;      // --package-sha256; empty: none
};

// A package admitted to be programmed: its file's digest and its signer.
struct AdmittedPackage {
  std::string sha256;
  std::string signer;  // the valid signature's fingerprint, or empty
};

// Loads the package at `path` (UTF-8) from one read of the file, checks its
// signature over exactly the bytes loaded, and refuses it (before any port
// is opened) when the keys or the pinned digest do not admit it. `progress`
// learns of the package's fields as they are read.
Expected<AdmittedPackage> LoadAdmittedPackage(const std::string& path, const AdmissionOptions& options,
                                              FirmwarePackage& package, LoadProgress* progress = nullptr);

// The signer to record: the fingerprint of a valid signature, or empty.
std::string SignerOf(const signing::SignatureFound& found);

}  // namespace pkgflash::trust
