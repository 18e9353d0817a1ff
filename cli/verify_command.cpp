/*
 * Implements `pkgflash verify`: it reads a trust policy from the --trust keys, loads the package
 * with its digest and the signature found, and requires that signature's key to be in the policy.
 * On success it prints the signer's fingerprint. Parsed options live in a shared struct, and the
 * work runs later through the action stored in `run`.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/trusted_keys.h"
#include "runlog/package_digest.h"

namespace pkgflash::cli {
namespace {

struct VerifyOptions {
  std::string package_path;
  std::vector<std::string> trust;
};

Status RunVerify(const VerifyOptions& options) {
  // Only the keys named: verify answers for them, whatever this machine trusts.
  const auto policy = ReadTrustPolicy(options.trust, false);
  if (!policy) return policy.error();
  FirmwarePackage package;
  std::string sha256;
  signing::SignatureFound found;
  const Status loaded = runlog::LoadPackageWithDigest(options.package_path, package, sha256, nullptr, &found);
  // The images are released right after loading, whatever the load returned; from here on only the
  // signature found is used.
  ReleaseImages(package);
  if (!loaded) return loaded;
  // A load failure has already returned, so RequireTrusted only sees a package that loaded.
  if (Status admitted = signing::RequireTrusted(found, policy->fingerprints, options.package_path); !admitted) {
    return admitted;
  }
  // Only the fingerprint goes to stdout, so a script can read it as the whole output.
  std::printf("%s\n", found.fingerprint.c_str());
  return {};
}

}  // namespace

void AddVerifyCommand(CLI::App& app, CommandAction& run) {
  auto options = std::make_shared<VerifyOptions>();
  CLI::App* verify = app.add_subcommand(
      "verify",
      "Check that a package carries a valid signature by a trusted key and print the signer's fingerprint. "
      "Exit status 8 with the reason otherwise (no signature, a key not trusted, altered after signing, "
      "a damaged signature block), 3 if the package cannot be loaded.");
  verify->add_option("PACKAGE", options->package_path, "the .pkg file to check")->required()->type_name("FILE");
  verify->add_option("--trust", options->trust, "a trusted public key (.pub) or a folder of them; repeatable")
      ->required()
      ->type_name("KEY");
  // The callback only stores the action; RunVerify runs when the caller invokes `run`.
  verify->callback([options, &run] { run = [options] { return RunVerify(*options); }; });
}

}  // namespace pkgflash::cli
