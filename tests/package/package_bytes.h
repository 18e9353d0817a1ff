#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pkgflash::test {

using Bytes = std::vector<std::uint8_t>;

// Builds package files byte by byte, so a test can break any field.
struct PackageBytes {
  Bytes bytes;

  PackageBytes& Raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  PackageBytes& Text(const std::string& text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  PackageBytes& Field(const std::string& text, std::size_t size) {
    Bytes field(size, 0);
    for (std::size_t i = 0; i < text.size() && i < size; ++i) field[i] = static_cast<std::uint8_t>(text[i]);
    return Raw(field);
  }
  PackageBytes& U16(std::uint32_t value) { return Raw({Byte(value), Byte(value >> 8)}); }
  PackageBytes& U32(std::uint32_t value) {
    return Raw({Byte(value), Byte(value >> 8), Byte(value >> 16), Byte(value >> 24)});
  }
  // The header: magic (with its two free bytes), KOI8-R description, count.
  PackageBytes& Header(const std::string& description, std::uint32_t count,
                       const Bytes& magic_tail = {0, 0}) {
    return Text("<BOOT_PACKAGE>").Raw(magic_tail).Field(description, 32).U16(count);
  }
  // One entry whose image is `size` bytes counting up from `first`.
  PackageBytes& Entry(std::uint8_t id, const std::string& description, std::uint32_t size,
                      std::uint8_t first = 0, const std::string& tag = std::string("PKG\0", 4)) {
    Text(tag).Raw(Bytes(16, id)).Field(description, 32).U32(0xDEADBEEF).U32(size);
    for (std::uint32_t i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(first + i));
    return *this;
  }

  static std::uint8_t Byte(std::uint32_t value) { return static_cast<std::uint8_t>(value & 0xFF); }
};

// A fresh, empty folder for one test, removed with its contents at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path Write(const std::string& name, const Bytes& bytes) const;
  std::filesystem::path Write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

Bytes ReadFile(const std::filesystem::path& path);

}  // namespace pkgflash::test
