#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "package/expected.h"

namespace pkgflash {

enum class ImageFormat { IntelHex, Binary };

// The format a file's name announces: .hex, .ihx and .ihex in any letter case
// are Intel HEX, every other name is a raw binary. The content is never used to
// guess: text that happens to look like something else must not change what
// is flashed.
ImageFormat FormatForFileName(const std::filesystem::path& path);

// "Intel HEX" or "binary".
std::string_view ImageFormatName(ImageFormat format);

// "hex" or "bin", as `create --format` spells them; nothing for another word.
std::optional<ImageFormat> ParseImageFormat(std::string_view word);

struct Image {
  std::vector<std::uint8_t> bytes;
  ImageFormat format = ImageFormat::Binary;
  // For Intel HEX, the lowest address a data record wrote; the highest is
  // bytes.size() - 1 (the image is laid out from address 0).
  std::uint32_t first_address = 0;
};

// The firmware image in the file at `path`, read as `format`: 1 to 500000
// bytes (an empty image would program nothing and still report success).
// Errors name the file as given.
Expected<Image> ReadImage(const std::filesystem::path& path, ImageFormat format);

}  // namespace pkgflash
