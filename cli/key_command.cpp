/*
 * Implements `pkgflash key` with two subcommands. generate writes a key pair through
 * GenerateKeyFiles, then reads the .pub file back to print its fingerprint; show reads one key
 * file and prints only the fingerprint. Each callback just sets the shared action, and the option
 * strings live in shared pointers that both the option and the action hold.
 */
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "package/printable_text.h"
#include "signing/signing_keys.h"

namespace pkgflash::cli {
namespace {

// Builds the path from UTF-8 code units, so a non-ASCII name is read as UTF-8 whatever the
// platform's narrow encoding.
std::filesystem::path PathOf(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

Status RunGenerate(const std::string& out) {
  if (Status status = signing::GenerateKeyFiles(PathOf(out)); !status) return status;
  // The fingerprint printed is taken from the .pub file as written, not from memory.
  const auto key = signing::ReadPublicKey(PathOf(out + ".pub"));
  if (!key) return key.error();
  std::printf("private key: %s (keep it secret; mode 0600)\npublic key: %s.pub\nfingerprint: %s\n",
              PrintableText(out).c_str(), PrintableText(out).c_str(),
              FingerprintHex(signing::FingerprintOf(*key)).c_str());
  return {};
}

Status RunShow(const std::string& file) {
  const auto key = signing::ReadPublicKey(PathOf(file));
  if (!key) return key.error();
  std::printf("%s\n", FingerprintHex(signing::FingerprintOf(*key)).c_str());
  return {};
}

}  // namespace

void AddKeyCommand(CLI::App& app, CommandAction& run) {
  CLI::App* key = app.add_subcommand("key", "Make and show the Ed25519 keys that sign packages.");
  // "pkgflash key" on its own is a usage error; generate or show must follow.
  key->require_subcommand(1);
  auto out = std::make_shared<std::string>();
  CLI::App* generate = key->add_subcommand(
      "generate", "Write a new key pair: NAME (the private key, PEM, mode 0600) and NAME.pub (the public key, "
                  "PEM); refuses to overwrite either.");
  generate->add_option("--out", *out, "the private key's file; the public key goes to it with .pub added")
      ->required()
      ->type_name("NAME");
  generate->callback([out, &run] { run = [out] { return RunGenerate(*out); }; });
  auto file = std::make_shared<std::string>();
  CLI::App* show = key->add_subcommand(
      "show", "Print the fingerprint (SHA-256 of the raw public key, 64 hex digits) of a private or public key file.");
  show->add_option("KEYFILE", *file, "a PEM key file")->required()->type_name("FILE");
  show->callback([file, &run] { run = [file] { return RunShow(*file); }; });
}

}  // namespace pkgflash::cli
