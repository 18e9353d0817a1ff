#include "package/package_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

std::uint32_t LittleEndian(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// Reads field by field and keeps the offset, so that a failure can say where.
class PackageReader {
 public:
  PackageReader(std::FILE* file, LoadDetail& detail) : file_(file), detail_(detail) {}

  LoadResult Read(FirmwarePackage& package, LoadProgress* progress) {
    std::uint8_t magic[format::kMagicSize];
    if (!ReadExactly(magic, sizeof magic, "the magic")) return LoadResult::BadFormat;
    const auto* differs =
        std::mismatch(format::kMagic.begin(), format::kMagic.end(), magic).first;
    if (differs != format::kMagic.end()) {
      return Fail(0, "bytes 0-13 are not \"<BOOT_PACKAGE>\" (byte " +
                         std::to_string(differs - format::kMagic.begin()) + " differs)");
    }
    if (!ReadExactly(package.description.data(), package.description.size(),
                     "the package description")) {
      return LoadResult::BadFormat;
    }
    Koi8rToCp1251(package.description.data(), package.description.size());
    if (progress) progress->DescriptionRead(package);

    std::uint8_t count[format::kFileCountSize];
    if (!ReadExactly(count, sizeof count, "the entry count")) return LoadResult::BadFormat;
    package.file_count = static_cast<std::int32_t>(LittleEndian(count, sizeof count));
    if (progress) progress->CountRead(package);
    // The entry table has 16 slots; a larger count cannot be held.
    if (package.file_count > static_cast<std::int32_t>(kMaxEntries)) {
      return Fail(format::kFileCountOffset, "entry count " + std::to_string(package.file_count) +
                                                " is above " + std::to_string(kMaxEntries));
    }
    for (std::int32_t i = 0; i < package.file_count; ++i) {
      const LoadResult entry = ReadEntry(i, package.entries[static_cast<std::size_t>(i)]);
      if (entry != LoadResult::Loaded) return entry;
    }
    detail_.bytes_read = offset_;
    return LoadResult::Loaded;
  }

 private:
  LoadResult ReadEntry(std::int32_t index, PackageEntry& entry) {
    const std::uint64_t start = offset_;
    const std::string name = "entry " + std::to_string(index);
    std::uint8_t tag[format::kTagSize];
    if (!ReadExactly(tag, sizeof tag, "the tag of " + name)) return LoadResult::BadFormat;
    if (!std::equal(format::kTag.begin(), format::kTag.end(), tag)) {
      return Fail(start, name + ": the tag is not \"PKG\" and a zero byte");
    }
    if (!ReadExactly(entry.target_id.data(), entry.target_id.size(), "the target id of " + name) ||
        !ReadExactly(entry.description.data(), entry.description.size(),
                     "the description of " + name)) {
      return LoadResult::BadFormat;
    }
    Koi8rToCp1251(entry.description.data(), entry.description.size());
    std::uint8_t reserved[format::kReservedSize];
    std::uint8_t size[format::kSizeFieldSize];
    if (!ReadExactly(reserved, sizeof reserved, "the reserved field of " + name) ||
        !ReadExactly(size, sizeof size, "the image size of " + name)) {
      return LoadResult::BadFormat;
    }
    entry.size = LittleEndian(size, sizeof size);
    if (entry.size > kMaxImageSize) {
      return Fail(start + format::kEntrySizeOffset, name + ": image size " + std::to_string(entry.size) +
                                                        " is above " + std::to_string(kMaxImageSize));
    }
    // A size of 0 still yields a valid, empty buffer.
    entry.data.reset(new (std::nothrow) std::uint8_t[entry.size]);
    if (!entry.data) {
      detail_.reason = name + ": no memory for an image of " + std::to_string(entry.size) + " bytes";
      return LoadResult::OutOfMemory;
    }
    if (!ReadExactly(entry.data.get(), entry.size,
                     "the image of " + name + " (" + std::to_string(entry.size) + " bytes)")) {
      return LoadResult::BadFormat;
    }
    return LoadResult::Loaded;
  }

  // One read of exactly `size` bytes; fewer arriving means the file is too short.
  bool ReadExactly(void* into, std::size_t size, const std::string& what) {
    if (size == 0) return true;
    const std::size_t got = std::fread(into, 1, size, file_);
    if (got == size) {
      offset_ += size;
      return true;
    }
    const std::uint64_t field = offset_;
    offset_ += got;
    if (std::ferror(file_)) {
      Fail(offset_, "read error in " + what + ": " + std::strerror(errno));
    } else {
      Fail(offset_, "the file ends inside " + what + ", which runs from byte " + std::to_string(field) +
                        " to byte " + std::to_string(field + size - 1));
    }
    return false;
  }

  LoadResult Fail(std::uint64_t at, const std::string& what) {
    detail_.reason = "at byte " + std::to_string(at) + ": " + what;
    return LoadResult::BadFormat;
  }

  std::FILE* file_;
  LoadDetail& detail_;
  std::uint64_t offset_ = 0;
};

}  // namespace

LoadResult LoadPackage(const std::filesystem::path& path, FirmwarePackage& package,
                       LoadProgress* progress, LoadDetail* detail) {
  LoadDetail unused;
  LoadDetail& found = detail ? *detail : unused;
  found = {};
  // Only a regular file is opened: opening a FIFO would block until a writer
  // appears, and a directory or device is no package.
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) {
    found.reason = "no such file";
    return LoadResult::CannotOpen;
  }
  if (!std::filesystem::is_regular_file(status)) {
    found.reason = "not a regular file";
    return LoadResult::CannotOpen;
  }
#ifdef _WIN32
  File file{_wfopen(path.c_str(), L"rb")};
#else
  File file{std::fopen(path.c_str(), "rb")};
#endif
  if (!file) {
    found.reason = std::strerror(errno);
    return LoadResult::CannotOpen;
  }
  return PackageReader(file.get(), found).Read(package, progress);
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
