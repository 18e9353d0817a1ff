/*
 * Reads the binary firmware package format: a magic, a description, an entry count, then that many
 * entries, each with a tag, target id, description, reserved field, size and image. PackageReader
 * reads either from a FILE or from a byte span, keeping a running offset so that each failure
 * message can say at which byte it failed. Every field goes through ReadExactly, which also
 * forwards the bytes to an optional ReadBytes sink. The public functions each reset a LoadDetail,
 * run one of the internal loaders, and pass the result through Finish, which adds the error kind,
 * the file name and the window text.
 */
#include "package/package_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>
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
  // Bytes are folded from the last to the first. For {0x34, 0x12}: i=2 gives 0x12, then i=1 gives
  // 0x1234.
  for (std::size_t i = size; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// Reads field by field and keeps the offset, so that a failure can say where.
class PackageReader {
 public:
  PackageReader(std::FILE* file, LoadDetail& detail, ReadBytes* read = nullptr)
      : file_(file), read_(read), detail_(detail) {}
  // In this mode file_ stays null, so ReadExactly copies from the span, and no ReadBytes sink can
  // be attached.
  PackageReader(std::span<const std::uint8_t> bytes, LoadDetail& detail) : bytes_(bytes), detail_(detail) {}

  LoadResult Read(FirmwarePackage& package, LoadProgress* progress) {
    std::uint8_t magic[format::kMagicSize];
    if (!ReadExactly(magic, sizeof magic, "the magic")) return LoadResult::BadFormat;
    // Only the 14 bytes of kMagic are compared; mismatch returns the first position that differs,
    // which goes into the error message.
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
    // Descriptions are converted in place right after they are read, so progress callbacks already
    // see Windows-1251 text.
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
    // Entries fill the slots in file order. The first entry that fails stops the loop, and its
    // result is returned.
    for (std::int32_t i = 0; i < package.file_count; ++i) {
      const LoadResult entry = ReadEntry(i, package.entries[static_cast<std::size_t>(i)]);
      if (entry != LoadResult::Loaded) return entry;
    }
    // bytes_read is set only on success, so it marks where the last entry ends.
    detail_.bytes_read = offset_;
    return LoadResult::Loaded;
  }

  // The rest of the file, after the last entry, piece by piece to `read_`.
  LoadResult ReadRest() {
    // The 64 KiB buffer lives on the stack, so memory stays fixed however long the tail is.
    std::uint8_t piece[64 * 1024];
    std::uint64_t at = offset_;
    for (;;) {
      // Needs a file-based reader with read_ set, which only LoadReadingAll provides, and must
      // come after a successful Read so that the position follows the last entry.
      const std::size_t got = std::fread(piece, 1, sizeof piece, file_);
      if (got > 0) read_->Read({piece, got});
      at += got;
      // A short read ends the loop; ferror tells a read error apart from the end of the file.
      if (got == sizeof piece) continue;
      if (std::ferror(file_)) {
        return Fail(at, "read error after the last entry: " + std::string(std::strerror(errno)));
      }
      return LoadResult::Loaded;
    }
  }

 private:
  LoadResult ReadEntry(std::int32_t index, PackageEntry& entry) {
    // The entry's first byte is remembered so that errors about its fields can point back into it.
    const std::uint64_t start = offset_;
    // Entries are counted from 1 in what a person reads.
    const std::string name = "entry " + std::to_string(index + 1);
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
      // The error points at the size field itself, which lies kEntrySizeOffset bytes into the
      // entry.
      return Fail(start + format::kEntrySizeOffset, name + ": image size " + std::to_string(entry.size) +
                                                        " is above " + std::to_string(kMaxImageSize));
    }
    // A size of 0 still yields a valid, empty buffer.
    entry.data.reset(new (std::nothrow) std::uint8_t[entry.size]);
    if (!entry.data) {
      // An allocation failure is reported without an "at byte" prefix, because the file itself is
      // not at fault.
      detail_.error.message = name + ": no memory for an image of " + std::to_string(entry.size) + " bytes";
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
    // Returning early for size 0 keeps an empty image from calling fread or memcpy.
    if (size == 0) return true;
    const std::size_t got = file_ ? std::fread(into, 1, size, file_) : FromBytes(into, size);
    // The sink sees even a partial read, so it gets exactly the bytes taken from the file, in
    // order.
    if (read_ && got > 0) read_->Read({static_cast<const std::uint8_t*>(into), got});
    if (got == size) {
      offset_ += size;
      return true;
    }
    // On a short read the offset moves on by the bytes actually read, so the error names the byte
    // where the data ran out. For example, a 4-byte size field at bytes 106..109 that gets only 2
    // bytes reads "at byte 108: the file ends inside ..., which runs from byte 106 to byte 109".
    const std::uint64_t field = offset_;
    offset_ += got;
    if (file_ && std::ferror(file_)) {
      Fail(offset_, "read error in " + what + ": " + std::strerror(errno));
    } else {
      Fail(offset_, "the file ends inside " + what + ", which runs from byte " + std::to_string(field) +
                        " to byte " + std::to_string(field + size - 1));
    }
    return false;
  }

  LoadResult Fail(std::uint64_t at, const std::string& what) {
    detail_.error.message = "at byte " + std::to_string(at) + ": " + what;
    return LoadResult::BadFormat;
  }

  // Up to `size` bytes from `bytes_` at the offset; the count copied.
  std::size_t FromBytes(void* into, std::size_t size) const {
    // When the offset is already past the end, left is 0 and nothing is copied, which ReadExactly
    // reports as a short read.
    const std::size_t left = offset_ < bytes_.size() ? bytes_.size() - static_cast<std::size_t>(offset_) : 0;
    const std::size_t got = std::min(size, left);
    if (got > 0) std::memcpy(into, bytes_.data() + offset_, got);
    return got;
  }

  std::FILE* file_ = nullptr;  // null: reading from bytes_
  ReadBytes* read_ = nullptr;  // sees what is read from file_
  std::span<const std::uint8_t> bytes_;
  LoadDetail& detail_;
  std::uint64_t offset_ = 0;
};

// Opens the package file for reading, or says in `found` why it cannot.
File OpenPackageFile(const std::filesystem::path& path, LoadDetail& found) {
  // Only a regular file is opened: opening a FIFO would block until a writer
  // appears, and a directory or device is no package.
  std::error_code error;
  // The error_code overload does not throw; a failed status is reported as "no such file".
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) {
    found.error.message = "no such file";
    return nullptr;
  }
  if (!std::filesystem::is_regular_file(status)) {
    found.error.message = "not a regular file";
    return nullptr;
  }
#ifdef _WIN32
  // On Windows, path.c_str() yields wide characters, so the wide-character open is needed for
  // non-ASCII names.
  File file{_wfopen(path.c_str(), L"rb")};
#else
  File file{std::fopen(path.c_str(), "rb")};
#endif
  if (!file) found.error.message = std::strerror(errno);
  return file;
}

LoadResult Load(const std::filesystem::path& path, FirmwarePackage& package, LoadProgress* progress,
                LoadDetail& found) {
  const File file = OpenPackageFile(path, found);
  if (!file) return LoadResult::CannotOpen;
  // The reader is a temporary; the File closes when Load returns, after reading is done.
  return PackageReader(file.get(), found).Read(package, progress);
}

LoadResult LoadReadingAll(const std::filesystem::path& path, FirmwarePackage& package, ReadBytes& read,
                          LoadProgress* progress, LoadDetail& found) {
  const File file = OpenPackageFile(path, found);
  if (!file) return LoadResult::CannotOpen;
  PackageReader reader(file.get(), found, &read);
  const LoadResult loaded = reader.Read(package, progress);
  if (loaded != LoadResult::Loaded) return loaded;
  // The tail after the entries is read only when the entries themselves loaded.
  return reader.ReadRest();
}

LoadResult ReadAll(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes, LoadDetail& found) {
  bytes.clear();
  const File file = OpenPackageFile(path, found);
  if (!file) return LoadResult::CannotOpen;
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    try {
      // Growth can throw bad_alloc; the message then gives the size read so far.
      bytes.insert(bytes.end(), chunk, chunk + got);
    } catch (const std::bad_alloc&) {
      found.error.message = "no memory for a file of more than " + std::to_string(bytes.size()) + " bytes";
      return LoadResult::OutOfMemory;
    }
    // As in ReadRest, a short read without ferror means the end of the file.
    if (got == sizeof chunk) continue;
    if (std::ferror(file.get())) {
      found.error.message = "at byte " + std::to_string(bytes.size()) + ": read error: " + std::strerror(errno);
      return LoadResult::BadFormat;
    }
    return LoadResult::Loaded;
  }
}

// A failure's kind, file and window text, as every loader gives them.
LoadResult Finish(LoadResult result, const std::filesystem::path& path, LoadDetail& found) {
  if (result != LoadResult::Loaded) {
    const std::u8string name = path.u8string();
    found.error.kind = ErrorKind::Package;
    // The UTF-8 path bytes are copied as chars for the error context.
    found.error.context.assign(reinterpret_cast<const char*>(name.data()), name.size());
    found.error.notice = LoadFailureMessage(result);
  }
  return result;
}

}  // namespace

LoadResult LoadPackage(const std::filesystem::path& path, FirmwarePackage& package,
                       LoadProgress* progress, LoadDetail* detail) {
  LoadDetail unused;
  LoadDetail& found = detail ? *detail : unused;
  // Resetting the detail clears any error left from an earlier call. The local `unused` lets every
  // inner step write to a LoadDetail even when the caller passed none.
  found = {};
  return Finish(Load(path, package, progress, found), path, found);
}

LoadResult LoadPackageReadingAll(const std::filesystem::path& path, FirmwarePackage& package, ReadBytes& read,
                                 LoadProgress* progress, LoadDetail* detail) {
  LoadDetail unused;
  LoadDetail& found = detail ? *detail : unused;
  found = {};
  return Finish(LoadReadingAll(path, package, read, progress, found), path, found);
}

LoadResult ReadPackageFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes,
                           LoadDetail* detail) {
  LoadDetail unused;
  LoadDetail& found = detail ? *detail : unused;
  found = {};
  return Finish(ReadAll(path, bytes, found), path, found);
}

LoadResult LoadPackageFromBytes(std::span<const std::uint8_t> bytes, const std::filesystem::path& path,
                                FirmwarePackage& package, LoadProgress* progress, LoadDetail* detail) {
  LoadDetail unused;
  LoadDetail& found = detail ? *detail : unused;
  found = {};
  // In this mode path is used only to name the bytes in a failure.
  return Finish(PackageReader(bytes, found).Read(package, progress), path, found);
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
  // Reached only for a value outside the named enumerators.
  return {};
}

}  // namespace pkgflash
