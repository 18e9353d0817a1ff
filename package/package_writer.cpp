#include "package/package_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "package/package_format.h"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace pkgflash {
namespace {

void AppendLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

template <typename Bytes>
void Append(std::vector<std::uint8_t>& out, const Bytes& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::FILE* OpenForWriting(const std::filesystem::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"wb");
#else
  return std::fopen(path.c_str(), "wb");
#endif
}

// A name in the folder of `path` that no file has yet.
Expected<std::filesystem::path> TemporaryNameBeside(const std::filesystem::path& path) {
  constexpr int kAttempts = 100;
  try {
    std::random_device random;
    const std::filesystem::path folder = path.parent_path();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about
      // "literal" + std::string&&.
      std::string name = ".";
      name += path.filename().string();
      name += '.';
      name += std::to_string(random());
      name += ".tmp";
      const std::filesystem::path candidate = folder / name;
      std::error_code error;
      // A folder that cannot be searched shows up when the file is created.
      if (!std::filesystem::exists(candidate, error)) return candidate;
    }
  } catch (const std::exception&) {
    // No source of random numbers: fall through to the error.
  }
  return Error{ErrorKind::Package, path.string() + ": cannot choose a temporary file name beside it"};
}

// The file's bytes on the disk, not only in the system's cache: a power loss
// after the rename must not leave an empty or partial package under the name.
bool FlushToDisk(std::FILE* file) {
#ifdef _WIN32
  return ::_commit(::_fileno(file)) == 0;
#else
  int result = 0;
  do result = ::fsync(::fileno(file));
  while (result != 0 && errno == EINTR);
  return result == 0;
#endif
}

// A rename is on the disk once the folder that holds the name is. Windows
// has no handle on a folder to flush; its rename is journalled.
bool FlushFolder(const std::filesystem::path& path) {
#ifdef _WIN32
  (void)path;
  return true;
#else
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int result = 0;
  do result = ::fsync(fd);
  while (result != 0 && errno == EINTR);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return result == 0;
#endif
}

bool Stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

Error StoppedError(const std::filesystem::path& shown) {
  return Error{ErrorKind::Interrupted, shown.string() + ": interrupted; nothing was written"};
}

// Errors name `shown`, the file the user asked for, not the temporary one.
// Written in pieces so that a stop request is seen while a large package is
// written.
Status WriteAll(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                const std::filesystem::path& shown, const std::atomic<bool>* stop) {
  constexpr std::size_t kPiece = 64 * 1024;
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file{OpenForWriting(path)};
  if (!file) return Error{ErrorKind::Package, shown.string() + ": cannot create a file in its folder: " + std::strerror(errno)};
  bool written = true;
  for (std::size_t at = 0; written && at < bytes.size() && !Stopped(stop); at += kPiece) {
    const std::size_t size = std::min(kPiece, bytes.size() - at);
    written = std::fwrite(bytes.data() + at, 1, size, file.get()) == size;
  }
  written = written && std::fflush(file.get()) == 0 && (Stopped(stop) || FlushToDisk(file.get()));
  // Closing reports what the last buffered write could not store.
  const bool closed = std::fclose(file.release()) == 0;
  if (!written || !closed) return Error{ErrorKind::Package, shown.string() + ": cannot write: " + std::strerror(errno)};
  if (Stopped(stop)) return StoppedError(shown);
  return {};
}

Error ExistsError(const std::filesystem::path& path) {
  return Error{ErrorKind::Package, path.string() + ": already exists (use --force to replace it)"};
}

}  // namespace

Expected<std::vector<std::uint8_t>> SerializePackage(const PackageToWrite& package) {
  if (package.entries.size() > kMaxEntries) {
    return Error{ErrorKind::Package, std::to_string(package.entries.size()) + " entries; a package holds at most " +
                 std::to_string(kMaxEntries)};
  }
  std::vector<std::uint8_t> out;
  Append(out, format::kMagic);
  out.resize(format::kMagicSize, 0);
  Append(out, package.description);
  AppendLittleEndian(out, static_cast<std::uint32_t>(package.entries.size()), format::kFileCountSize);
  for (std::size_t i = 0; i < package.entries.size(); ++i) {
    const EntryToWrite& entry = package.entries[i];
    if (entry.image.size() > kMaxImageSize) {
      return Error{ErrorKind::Package, "entry " + std::to_string(i + 1) + ": image of " + std::to_string(entry.image.size()) +
                   " bytes; at most " + std::to_string(kMaxImageSize)};
    }
    Append(out, format::kTag);
    Append(out, entry.target_id);
    Append(out, entry.description);
    AppendLittleEndian(out, 0, format::kReservedSize);
    AppendLittleEndian(out, static_cast<std::uint32_t>(entry.image.size()), format::kSizeFieldSize);
    Append(out, entry.image);
  }
  return out;
}

Status WritePackageFile(const std::filesystem::path& path, const PackageToWrite& package,
                        Overwrite overwrite, const std::atomic<bool>* stop) {
  std::error_code error;
  if (overwrite == Overwrite::Refuse && std::filesystem::exists(path, error)) return ExistsError(path);
  const auto bytes = SerializePackage(package);
  if (!bytes) return bytes.error();
  return WriteFileBytes(path, *bytes, overwrite, stop);
}

Status WriteFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                      Overwrite overwrite, const std::atomic<bool>* stop) {
  std::error_code error;
  if (overwrite == Overwrite::Refuse && std::filesystem::exists(path, error)) return ExistsError(path);
  const auto temporary_name = TemporaryNameBeside(path);
  if (!temporary_name) return temporary_name.error();
  const std::filesystem::path& temporary = *temporary_name;
  Status status = WriteAll(temporary, bytes, path, stop);
  // Checked again: the file may have appeared while this one was written.
  if (status && overwrite == Overwrite::Refuse && std::filesystem::exists(path, error)) {
    status = ExistsError(path);
  }
  // The folder is flushed before the rename too, so that the temporary
  // file's name and then the package's are on the disk in that order.
  if (status && !FlushFolder(path)) {
    status = Error{ErrorKind::Package, path.string() + ": cannot flush its folder to disk: " + std::strerror(errno)};
  }
  if (status && Stopped(stop)) status = StoppedError(path);
  if (status) {
    std::filesystem::rename(temporary, path, error);
    if (error) {
      status = Error{ErrorKind::Package, path.string() + ": cannot write: " + error.message()};
    } else if (!FlushFolder(path)) {
      // The package is in place; only its name may not survive a power loss.
      return Error{ErrorKind::Package, path.string() + ": written, but its folder cannot be flushed to disk: " +
                                           std::strerror(errno)};
    }
  }
  if (!status) std::filesystem::remove(temporary, error);
  return status;
}

}  // namespace pkgflash
