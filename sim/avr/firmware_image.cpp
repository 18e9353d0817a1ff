/*
 * Reads an AVR firmware ELF file into one flat flash image. ElfFile owns the file descriptor and
 * the libelf handle, and releases them on every return path of ReadFirmwareImage.
 * ReadFirmwareImage keeps each loadable segment whose physical address lies below the data space.
 * It lays all of them over one buffer preset to 0xFF, then asks FindSymbol for the flash address
 * of the target-id symbol. Any failure yields nullopt, with the reason in `error`.
 */
#include "sim/avr/firmware_image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pkgflash::sim::avr {

namespace {

// avr-gcc links the data space at 0x800000 and up; everything below is flash.
constexpr std::uint64_t kDataSpace = 0x800000;
constexpr const char* kTargetIdSymbol = "boot_target_id";

struct Segment {
  std::uint32_t address;
  std::vector<std::uint8_t> bytes;
};

class ElfFile {
 public:
  // Handles a half-finished Open: elf_end runs only if elf_begin succeeded, and close runs only if
  // open did.
  ~ElfFile() {
    if (elf_ != nullptr) elf_end(elf_);
    if (fd_ >= 0) close(fd_);
  }
  // On a failure after open(), fd_ stays set, and the destructor closes it.
  bool Open(const std::string& path, std::string& error) {
    if (elf_version(EV_CURRENT) == EV_NONE) {
      error = "libelf is out of date";
      return false;
    }
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
    if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF) {
      error = path + ": not an ELF file";
      return false;
    }
    return true;
  }
  Elf* get() const { return elf_; }

 private:
  int fd_ = -1;
  Elf* elf_ = nullptr;
};

// Walks every SHT_SYMTAB section and looks names up in the string table that its sh_link names.
// Returns the first match whose value lies below kDataSpace, so a symbol of that name in data
// space is passed over. Returns nullopt when nothing matches.
std::optional<std::uint32_t> FindSymbol(Elf* elf, const char* wanted) {
  Elf_Scn* section = nullptr;
  while ((section = elf_nextscn(elf, section)) != nullptr) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    // A zero entry size would divide by zero when counting the symbols.
    if (data == nullptr || header.sh_entsize == 0) continue;
    const auto count = header.sh_size / header.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Sym symbol;
      if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) continue;
      const char* name = elf_strptr(elf, header.sh_link, symbol.st_name);
      if (name != nullptr && std::strcmp(name, wanted) == 0 && symbol.st_value < kDataSpace)
        return static_cast<std::uint32_t>(symbol.st_value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<FirmwareImage> ReadFirmwareImage(const std::string& path, std::string& error) {
  ElfFile file;
  if (!file.Open(path, error)) return std::nullopt;
  Elf* elf = file.get();

  std::size_t count = 0;
  if (elf_getphdrnum(elf, &count) != 0) {
    error = path + ": no program headers";
    return std::nullopt;
  }
  std::vector<Segment> segments;
  std::size_t raw_size = 0;
  char* raw_bytes = elf_rawfile(elf, &raw_size);
  if (raw_bytes == nullptr) {
    error = path + ": cannot be read";
    return std::nullopt;
  }
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(elf, static_cast<int>(i), &header) == nullptr) continue;
    // Skips headers that are not PT_LOAD, segments with no bytes in the file, and segments whose
    // physical address is in data space.
    if (header.p_type != PT_LOAD || header.p_filesz == 0 || header.p_paddr >= kDataSpace) continue;
    // Keeps the copy below within the raw file when a header claims bytes past its end.
    if (header.p_offset + header.p_filesz > raw_size) {
      error = path + ": a segment lies beyond the end of the file";
      return std::nullopt;
    }
    const auto* start = reinterpret_cast<const std::uint8_t*>(raw_bytes) + header.p_offset;
    segments.push_back({static_cast<std::uint32_t>(header.p_paddr),
                        std::vector<std::uint8_t>(start, start + header.p_filesz)});
  }
  if (segments.empty()) {
    error = path + ": nothing to load into flash";
    return std::nullopt;
  }

  FirmwareImage image;
  std::uint32_t end = 0;
  // Seeds base with a real segment address, not 0, so the minimum below is meaningful.
  image.base = segments.front().address;
  for (const auto& segment : segments) {
    image.base = std::min(image.base, segment.address);
    // Example: segments at 0x7000 (0x200 bytes) and 0x7E00 (0x100 bytes) give base 0x7000 and end
    // 0x7F00. That makes a 0xF00-byte image whose gap from 0x7200 to 0x7DFF stays 0xFF.
    end = std::max(end, static_cast<std::uint32_t>(segment.address + segment.bytes.size()));
  }
  image.bytes.assign(end - image.base, 0xFF);
  // Segments are copied in header order, so where two overlap, the later one's bytes win.
  for (const auto& segment : segments)
    std::copy(segment.bytes.begin(), segment.bytes.end(),
              image.bytes.begin() + (segment.address - image.base));
  // A missing symbol leaves the address empty and is not an error.
  image.target_id_address = FindSymbol(elf, kTargetIdSymbol);
  return image;
}

}  // namespace pkgflash::sim::avr
