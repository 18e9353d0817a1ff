#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "error/error.h"
#include "package/firmware_package.h"

namespace pkgflash {

struct EntryToWrite {
  TargetId target_id{};
  TextField description{};  // KOI8-R, as stored in the file
  std::vector<std::uint8_t> image;
};

struct PackageToWrite {
  TextField description{};  // KOI8-R, as stored in the file
  std::vector<EntryToWrite> entries;
};

// The bytes of the package file, exactly as the loader reads them: the magic
// with bytes 14 and 15 zero, each reserved field zero. Refuses more than 16
// entries and images above 500000 bytes.
Expected<std::vector<std::uint8_t>> SerializePackage(const PackageToWrite& package);

enum class Overwrite { Refuse, Replace };

// Writes the package to `path` through a temporary file in the same folder,
// flushed to disk, and a rename, so `path` is never seen half-written; on
// any error nothing is left behind. An existing `path` is replaced only with
// Overwrite::Replace. When `stop` is set (by a signal) while it writes, the
// temporary file is removed and the error is ErrorKind::Interrupted.
Status WritePackageFile(const std::filesystem::path& path, const PackageToWrite& package,
                        Overwrite overwrite, const std::atomic<bool>* stop = nullptr);

// WritePackageFile for bytes made already (a package with its signature
// block): the same temporary file, flush and rename.
Status WriteFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                      Overwrite overwrite, const std::atomic<bool>* stop = nullptr);

}  // namespace pkgflash
