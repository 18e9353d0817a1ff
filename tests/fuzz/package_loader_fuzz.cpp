// The package loader fed arbitrary file contents. Its verdict is checked
// against a reading of the same bytes done here from the file layout alone: a
// package is accepted exactly when it is well formed, and then every entry
// holds the bytes the file gave it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "package/package_loader.h"
#include "package/text_codec.h"

namespace {

using pkgflash::FirmwarePackage;
using pkgflash::LoadResult;

// One scratch file per process, rewritten for every input; tmpfs when there is one.
const std::string& ScratchPath() {
  static const std::string path = [] {
    const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(folder) + "/pkgflash-loader-fuzz-" + std::to_string(getpid()) + ".pkg";
  }();
  static const bool removed_at_exit = std::atexit([] { unlink(path.c_str()); }) == 0;
  (void)removed_at_exit;
  return path;
}

void WriteScratch(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(ScratchPath().c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  if (std::fclose(file) != 0) std::abort();
}

std::uint32_t Le(const std::uint8_t* at, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes; i > 0; --i) value = (value << 8) | at[i - 1];
  return value;
}

// The expected outcome, from the layout: magic, description, count, then
// `count` entries of tag, id, description, reserved, size and image.
bool WellFormed(const std::uint8_t* data, std::size_t size) {
  if (size < 50 || std::memcmp(data, "<BOOT_PACKAGE>", 14) != 0) return false;
  const std::uint32_t count = Le(data + 48, 2);
  if (count > 16) return false;
  std::size_t at = 50;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (size - at < 60 || std::memcmp(data + at, "PKG\0", 4) != 0) return false;
    const std::uint32_t image = Le(data + at + 56, 4);
    if (image > 500000 || size - at - 60 < image) return false;
    at += 60 + image;
  }
  return true;
}

void CheckLoaded(const std::uint8_t* data, const FirmwarePackage& package) {
  std::uint8_t description[32];
  std::memcpy(description, data + 16, 32);
  pkgflash::Koi8rToCp1251(description, 32);
  if (std::memcmp(description, package.description.data(), 32) != 0) std::abort();
  if (package.file_count != static_cast<std::int32_t>(Le(data + 48, 2))) std::abort();
  std::size_t at = 50;
  for (std::int32_t i = 0; i < package.file_count; ++i) {
    const auto& entry = package.entries[static_cast<std::size_t>(i)];
    if (std::memcmp(entry.target_id.data(), data + at + 4, 16) != 0) std::abort();
    if (entry.size != Le(data + at + 56, 4) || !entry.data) std::abort();
    if (entry.size > 0 && std::memcmp(entry.data.get(), data + at + 60, entry.size) != 0) {
      std::abort();
    }
    at += 60 + entry.size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WriteScratch(data, size);
  FirmwarePackage package;
  const LoadResult result = pkgflash::LoadPackage(ScratchPath(), package);
  if (result == LoadResult::CannotOpen || result == LoadResult::OutOfMemory) std::abort();
  const bool loaded = result == LoadResult::Loaded;
  if (loaded != WellFormed(data, size)) std::abort();
  if (loaded) CheckLoaded(data, package);
  return 0;
}
