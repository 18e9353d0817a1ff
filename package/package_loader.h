#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "package/firmware_package.h"

namespace pkgflash {

enum class LoadResult {
  Loaded,
  CannotOpen,   // "Невозможно открыть файл !"
  BadFormat,    // "Неверный формат файла !"
  OutOfMemory,  // "Невозможно выделить память !"
};

// The points at which the window's labels change while a file is read.
class LoadProgress {
 public:
  virtual ~LoadProgress() = default;
  // The package description has been read and converted.
  virtual void DescriptionRead(const FirmwarePackage& package) = 0;
  // file_count has been read (and may still be refused if above 16).
  virtual void CountRead(const FirmwarePackage& package) = 0;
};

// What the loader found besides its result, for the command line: the window
// shows only the result's text.
struct LoadDetail {
  // On failure a Package error: its message is the check that failed and
  // where, in English, e.g. "entry 2 at byte 170: image size 500001 is above
  // 500000"; its context the file's name (UTF-8) and its notice the window's
  // text (LoadFailureMessage). Empty on success.
  Error error;
  // The bytes read: on success, the offset right after the last entry.
  std::uint64_t bytes_read = 0;
};

// Reads the package at `path` into `package`. Does not release earlier images:
// the caller does that (ReleaseImages) before it calls. On failure the fields
// read so far and the buffers allocated so far stay in `package`.
LoadResult LoadPackage(const std::filesystem::path& path, FirmwarePackage& package,
                       LoadProgress* progress = nullptr, LoadDetail* detail = nullptr);

// Takes the bytes of a package file as they are read: each byte once, in
// the file's order.
class ReadBytes {
 public:
  virtual ~ReadBytes() = default;
  virtual void Read(std::span<const std::uint8_t> bytes) = 0;
};

// LoadPackage that goes on to the end of the file and hands every byte read
// to `read`, those after the last entry as well, in fixed-size pieces: so a
// digest of the whole file is of exactly the bytes loaded, while memory
// holds only what the format covers, however large the file. A read error
// after the last entry is a failure (BadFormat) like one before it.
LoadResult LoadPackageReadingAll(const std::filesystem::path& path, FirmwarePackage& package, ReadBytes& read,
                                 LoadProgress* progress = nullptr, LoadDetail* detail = nullptr);

// Reads the whole file at `path` into `bytes` in one pass, opening it as
// LoadPackage does (a regular file only); the failures are LoadPackage's
// (CannotOpen, BadFormat for a read error, OutOfMemory).
LoadResult ReadPackageFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes,
                           LoadDetail* detail = nullptr);

// LoadPackage on bytes read already, e.g. by ReadPackageFile, so that what is
// loaded is exactly what was read; `path` names them in a failure. Bytes
// after the last entry are ignored, as in a file.
LoadResult LoadPackageFromBytes(std::span<const std::uint8_t> bytes, const std::filesystem::path& path,
                                FirmwarePackage& package, LoadProgress* progress = nullptr,
                                LoadDetail* detail = nullptr);

// The user-facing text of a failure, UTF-8; empty for Loaded.
std::string_view LoadFailureMessage(LoadResult result);

}  // namespace pkgflash
