/*
 * Implements `pkgflash info`. RunInfo loads the package once through LoadPackageWithDigest, which
 * also gives the file's SHA-256, where the last entry ended and any signature found. It then
 * prints either a table (PrintHuman) or one JSON object (PrintJson). Bytes left after the last
 * entry are warned about on stderr unless the signature found is valid. AddInfoCommand registers
 * the subcommand, and its callback sets the shared action to RunInfo with options held through a
 * shared pointer.
 */
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "digest/sha256.h"
#include "package/package_loader.h"
#include "package/printable_text.h"
#include "package/target_id_text.h"
#include "package/text_codec.h"
#include "runlog/package_digest.h"

namespace pkgflash::cli {
namespace {

struct InfoOptions {
  std::string package_path;
  bool json = false;
};

// A view over the entry's loaded bytes without copying them; it is valid only while the package is
// alive.
std::span<const std::uint8_t> Image(const PackageEntry& entry) {
  return {entry.data.get(), entry.size};
}

// Altered and Damaged both fall through to "invalid"; a fingerprint is shown only for a valid
// signature.
std::string SignatureLine(const signing::SignatureFound& found) {
  switch (found.state) {
    case signing::SignatureFound::State::None:
      return "none";
    case signing::SignatureFound::State::Valid:
      return found.fingerprint + " (valid)";
    case signing::SignatureFound::State::Altered:
    case signing::SignatureFound::State::Damaged:
      break;
  }
  return "invalid";
}

// An unsigned package gives JSON null. An invalid signature gives valid false, and the fingerprint
// stays null when none was read.
nlohmann::ordered_json SignatureJson(const signing::SignatureFound& found) {
  if (found.state == signing::SignatureFound::State::None) return nullptr;
  nlohmann::ordered_json out = {{"fingerprint", nullptr}, {"valid", found.state == signing::SignatureFound::State::Valid}};
  if (!found.fingerprint.empty()) out["fingerprint"] = found.fingerprint;
  return out;
}

void PrintHuman(const FirmwarePackage& package, const signing::SignatureFound& found) {
  std::printf("Package: %s\n", PrintableText(FieldText(package.description)).c_str());
  std::printf("Entries: %d\n", package.file_count);
  std::printf("signature: %s\n", SignatureLine(found).c_str());
  // With no entries, only the three header lines print, and no table heading.
  if (package.file_count == 0) return;
  std::printf("%5s  %-32s  %7s  %s\n", "#", "target id", "size", "description");
  for (std::int32_t i = 0; i < package.file_count; ++i) {
    const PackageEntry& entry = package.entries[static_cast<std::size_t>(i)];
    // Counted from 1 for the reader; the JSON's `index` stays the slot.
    std::printf("%5d  %s  %7u  %s\n", i + 1, TargetIdHex(entry.target_id).c_str(),
                static_cast<unsigned>(entry.size), PrintableText(FieldText(entry.description)).c_str());
  }
}

// `file_sha256`: of the whole file, hashed as it was loaded.
Status PrintJson(const FirmwarePackage& package, const std::string& path, const std::string& file_sha256,
                 const signing::SignatureFound& found) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  // Every image is hashed before anything is printed, so a failed hash leaves stdout empty and
  // returns a Package error for that entry, counted from 1.
  for (std::int32_t i = 0; i < package.file_count; ++i) {
    const PackageEntry& entry = package.entries[static_cast<std::size_t>(i)];
    const auto image_hash = Sha256Hex(Image(entry));
    // The entry number in this message counts from 1, while the JSON index below is the slot,
    // counted from 0.
    if (!image_hash) return Error{ErrorKind::Package, "cannot hash the image of entry " + std::to_string(i + 1), path};
    entries.push_back({{"index", i},
                       {"target_id", TargetIdHex(entry.target_id)},
                       {"description", FieldText(entry.description)},
                       {"size", entry.size},
                       {"sha256", *image_hash}});
  }
  const nlohmann::ordered_json out = {{"description", FieldText(package.description)},
                                      {"entry_count", package.file_count},
                                      {"entries", std::move(entries)},
                                      {"sha256", file_sha256},
                                      {"signature", SignatureJson(found)}};
  std::printf("%s\n", out.dump(2).c_str());
  return {};
}

// Bytes after the last entry are never read; a file that has them was
// probably cut together wrongly, or an entry's size is smaller than meant.
void WarnOfTrailingBytes(const std::string& path, const LoadDetail& detail) {
  // Uses the error_code overload, so a size that cannot be read skips the warning rather than
  // throwing.
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // Example: a 1000-byte file with bytes_read 960 warns of 40 bytes, from byte 960.
  if (error || size <= detail.bytes_read) return;
  std::fprintf(stderr, "pkgflash: warning: %s: %ju bytes after the last entry (from byte %ju) are ignored\n",
               PrintableText(path).c_str(), static_cast<std::uintmax_t>(size - detail.bytes_read),
               static_cast<std::uintmax_t>(detail.bytes_read));
}

Status RunInfo(const InfoOptions& options) {
  FirmwarePackage package;
  LoadDetail detail;
  // One read of the file: the hash and the signature are of the bytes shown,
  // and memory holds only what the format covers, however large the file.
  std::string file_sha256;
  signing::SignatureFound found;
  if (Status loaded = runlog::LoadPackageWithDigest(options.package_path, package, file_sha256, &detail, &found);
      !loaded) {
    return loaded.error();
  }
  // A signature block is what a signed package carries after its last entry.
  if (found.state != signing::SignatureFound::State::Valid) WarnOfTrailingBytes(options.package_path, detail);
  // The warning has already gone to stderr, so the JSON on stdout stays a single object.
  if (options.json) return PrintJson(package, options.package_path, file_sha256, found);
  PrintHuman(package, found);
  return {};
}

}  // namespace

void AddInfoCommand(CLI::App& app, CommandAction& run) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* info = app.add_subcommand(
      "info",
      "Show a firmware package: its description, entry count and, per entry, the number (from 1), "
      "target id (32 hex digits), description and image size. Exit status 3 if the package "
      "cannot be loaded, 2 on a usage error.");
  info->add_option("PACKAGE", options->package_path, "the .pkg file to show")->required()->type_name("FILE");
  info->add_flag("--json", options->json,
                 "print one JSON object instead, with the SHA-256 of each image and of the file");
  // The action is only set here; RunInfo runs later, when main calls run, with the values CLI11
  // stored into options.
  info->callback([options, &run] { run = [options] { return RunInfo(*options); }; });
}

}  // namespace pkgflash::cli
