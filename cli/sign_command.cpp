/*
 * Implements `pkgflash sign`. It reads the key and the package, loads the package to find where
 * its last entry ends, and asks the signer for the signed bytes, in which a signature block
 * already there is replaced. It warns about any other bytes after the entries, which are left out.
 * It writes the result in place or to --out, then prints the fingerprint found by checking the
 * bytes it wrote.
 */
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "package/package_loader.h"
#include "package/package_signature.h"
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

// Built from a u8string, so the UTF-8 text is taken as UTF-8 and not in the system's narrow
// encoding.
std::filesystem::path PathOf(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

// The bytes after the last entry that are not a well-formed signature block
// at its head.
std::size_t StrayBytes(std::span<const std::uint8_t> after_entries) {
  const SignatureTrailer trailer = ReadSignatureTrailer(after_entries);
  // Any trailer kind but Damaged means there are no stray bytes.
  if (trailer.kind != SignatureTrailer::Kind::Damaged) return 0;
  const std::size_t block = signature_format::kBlockSize;
  // A well-formed block followed by more bytes: only the bytes past kBlockSize are stray, so a
  // block plus 10 bytes gives 10.
  if (after_entries.size() > block && ReadSignatureTrailer(after_entries.first(block)).kind == SignatureTrailer::Kind::Block) {
    return after_entries.size() - block;
  }
  // Otherwise the whole tail is counted, since no block stands at its head.
  return after_entries.size();
}

Status RunSign(const SignOptions& options) {
  const auto key = signing::ReadSigningKey(PathOf(options.key_path));
  if (!key) return key.error();
  std::vector<std::uint8_t> bytes;
  LoadDetail detail;
  // The raw file bytes are kept, because the signer works on them and not on the loaded package.
  if (ReadPackageFile(PathOf(options.package_path), bytes, &detail) != LoadResult::Loaded) return detail.error;
  FirmwarePackage package;
  const LoadResult loaded = LoadPackageFromBytes(bytes, PathOf(options.package_path), package, nullptr, &detail);
  // Only detail.bytes_read is used after loading, so the loaded images are not kept.
  ReleaseImages(package);
  if (loaded != LoadResult::Loaded) return detail.error;
  // bytes_read is the offset just past the last entry; everything from there on is the trailer
  // that the signer replaces.
  const auto end_of_entries = static_cast<std::size_t>(detail.bytes_read);
  const auto signed_bytes = signing::SignedBytes(bytes, end_of_entries, *key);
  if (!signed_bytes) return signed_bytes.error();
  // A block already there is replaced; anything else after the last entry,
  // which no reader reads, is left out, and said so.
  if (const std::size_t stray = StrayBytes(std::span(bytes).subspan(end_of_entries)); stray > 0) {
    std::fprintf(stderr,
                 "pkgflash: warning: %zu bytes after the last entry that were not a signature block were left out "
                 "of the signed package\n",
                 stray);
  }
  // Without --out, the package file itself is the target.
  const std::string& out = options.output ? *options.output : options.package_path;
  // In place the package is replaced whole; another file is never overwritten.
  if (Status written = WriteFileBytes(PathOf(out), *signed_bytes, options.output ? Overwrite::Refuse : Overwrite::Replace,
                                      &StopRequested());
      !written) {
    return written;
  }
  // The fingerprint comes from checking the bytes just written, so it names the key that signed
  // them.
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
