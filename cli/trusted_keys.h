#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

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

// What `program` and `station` take to admit a package.
struct AdmissionOptions {
  std::vector<std::string> trust;  // --trust
  std::string package_sha256;      // --package-sha256; empty: none
};

// Loads the package at `path` from one read of the file, checks its
// signature over exactly the bytes loaded, and refuses it (before any port
// is opened) when the keys or the pinned digest do not admit it.
Status LoadAdmittedPackage(const std::string& path, const AdmissionOptions& options, FirmwarePackage& package,
                           std::string& package_sha256, std::string& signer);

// Adds --trust and --package-sha256 to `command`.
void AddAdmissionOptions(CLI::App& command, AdmissionOptions& options);

// The signer to record: the fingerprint of a valid signature, or empty.
std::string SignerOf(const signing::SignatureFound& found);

}  // namespace pkgflash::cli
