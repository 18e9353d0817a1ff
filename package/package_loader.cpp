#include "package/package_loader.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <system_error>

#include "package/package_format.h"
#include "package/text_codec.h"

namespace pkgflash {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// One read of exactly `size` bytes; fewer arriving means the file is too short.
bool ReadExactly(std::FILE* file, void* into, std::size_t size) {
  if (size == 0) return true;
  return std::fread(into, 1, size, file) == size;
}

std::uint32_t LittleEndian(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

LoadResult ReadEntry(std::FILE* file, PackageEntry& entry) {
  std::uint8_t tag[format::kTagSize];
  if (!ReadExactly(file, tag, sizeof tag)) return LoadResult::BadFormat;
  if (!std::equal(format::kTag.begin(), format::kTag.end(), tag)) return LoadResult::BadFormat;
  if (!ReadExactly(file, entry.target_id.data(), entry.target_id.size())) {
    return LoadResult::BadFormat;
  }
  if (!ReadExactly(file, entry.description.data(), entry.description.size())) {
    return LoadResult::BadFormat;
  }
  Koi8rToCp1251(entry.description.data(), entry.description.size());
  std::uint8_t reserved[format::kReservedSize];
  if (!ReadExactly(file, reserved, sizeof reserved)) return LoadResult::BadFormat;
  std::uint8_t size[format::kSizeFieldSize];
  if (!ReadExactly(file, size, sizeof size)) return LoadResult::BadFormat;
  entry.size = LittleEndian(size, sizeof size);
  if (entry.size > kMaxImageSize) return LoadResult::BadFormat;
  // A size of 0 still yields a valid, empty buffer.
  entry.data.reset(new (std::nothrow) std::uint8_t[entry.size]);
  if (!entry.data) return LoadResult::OutOfMemory;
  if (!ReadExactly(file, entry.data.get(), entry.size)) return LoadResult::BadFormat;
  return LoadResult::Loaded;
}

LoadResult ReadPackage(std::FILE* file, FirmwarePackage& package, LoadProgress* progress) {
  std::uint8_t magic[format::kMagicSize];
  if (!ReadExactly(file, magic, sizeof magic)) return LoadResult::BadFormat;
  if (!std::equal(format::kMagic.begin(), format::kMagic.end(), magic)) {
    return LoadResult::BadFormat;
  }
  if (!ReadExactly(file, package.description.data(), package.description.size())) {
    return LoadResult::BadFormat;
  }
  Koi8rToCp1251(package.description.data(), package.description.size());
  if (progress) progress->DescriptionRead(package);

  std::uint8_t count[format::kFileCountSize];
  if (!ReadExactly(file, count, sizeof count)) return LoadResult::BadFormat;
  package.file_count = static_cast<std::int32_t>(LittleEndian(count, sizeof count));
  if (progress) progress->CountRead(package);
  // The entry table has 16 slots; a larger count cannot be held.
  if (package.file_count > static_cast<std::int32_t>(kMaxEntries)) return LoadResult::BadFormat;

  for (std::int32_t i = 0; i < package.file_count; ++i) {
    const LoadResult entry = ReadEntry(file, package.entries[static_cast<std::size_t>(i)]);
    if (entry != LoadResult::Loaded) return entry;
  }
  return LoadResult::Loaded;
}

}  // namespace

LoadResult LoadPackage(const std::filesystem::path& path, FirmwarePackage& package,
                       LoadProgress* progress) {
  // Only a regular file is opened: opening a FIFO would block until a writer
  // appears, and a directory or device is no package.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return LoadResult::CannotOpen;
#ifdef _WIN32
  File file{_wfopen(path.c_str(), L"rb")};
#else
  File file{std::fopen(path.c_str(), "rb")};
#endif
  if (!file) return LoadResult::CannotOpen;
  return ReadPackage(file.get(), package, progress);
}

std::string_view LoadFailureMessage(LoadResult result) {
  switch (result) {
    case LoadResult::Loaded:
      return {};
    case LoadResult::CannotOpen:
      return "Невозможно открыть файл !";
    case LoadResult::BadFormat:
      return "Неверный формат файла !";
    case LoadResult::OutOfMemory:
      return "Невозможно выделить память !";
  }
  return {};
}

}  // namespace pkgflash
