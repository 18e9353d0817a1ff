#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "package/package_loader.h"
#include "package/package_writer.h"
#include "package/printable_text.h"
#include "signing/package_signer.h"

namespace pkgflash::cli {
namespace {

struct SignOptions {
  std::string package_path;
  std::string key_path;
  std::optional<std::string> output;
};

std::filesystem::path PathOf(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

Status RunSign(const SignOptions& options) {
  const auto key = signing::ReadSigningKey(PathOf(options.key_path));
  if (!key) return key.error();
  std::vector<std::uint8_t> bytes;
  LoadDetail detail;
  if (ReadPackageFile(PathOf(options.package_path), bytes, &detail) != LoadResult::Loaded) return detail.error;
  FirmwarePackage package;
  const LoadResult loaded = LoadPackageFromBytes(bytes, PathOf(options.package_path), package, nullptr, &detail);
  ReleaseImages(package);
  if (loaded != LoadResult::Loaded) return detail.error;
  const auto signed_bytes = signing::SignedBytes(bytes, static_cast<std::size_t>(detail.bytes_read), *key);
  if (!signed_bytes) return signed_bytes.error();
  const std::string& out = options.output ? *options.output : options.package_path;
  // In place the package is replaced whole; another file is never overwritten.
  if (Status written = WriteFileBytes(PathOf(out), *signed_bytes, options.output ? Overwrite::Refuse : Overwrite::Replace,
                                      &StopRequested());
      !written) {
    return written;
  }
  const signing::SignatureFound found = signing::CheckSignature(*signed_bytes, static_cast<std::size_t>(detail.bytes_read));
  std::printf("%s: signed by %s\n", PrintableText(out).c_str(), found.fingerprint.c_str());
  return {};
}

}  // namespace

void AddSignCommand(CLI::App& app, CommandAction& run) {
  auto options = std::make_shared<SignOptions>();
  CLI::App* sign = app.add_subcommand(
      "sign",
      "Append an Ed25519 signature block after the package's last entry (replacing one already there); the "
      "package loads as before in every reader. Written through a temporary file and a rename.");
  sign->add_option("PACKAGE", options->package_path, "the .pkg file to sign")->required()->type_name("FILE");
  sign->add_option("--key", options->key_path, "the private key (PEM, readable by its owner only)")
      ->required()
      ->type_name("KEY");
  sign->add_option("--out", options->output, "write the signed package here instead of replacing PACKAGE")
      ->type_name("FILE");
  sign->callback([options, &run] { run = [options] { return RunSign(*options); }; });
}

}  // namespace pkgflash::cli
