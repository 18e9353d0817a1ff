/*
 * Maps file names and format words to ImageFormat; ReadImage loads a whole file after checking
 * that it exists, is regular and is at most 16 MiB, then parses it as Intel HEX or takes the bytes
 * as they are, limits both to kMaxImageSize and refuses an empty result.
 */
#include "package/image_reader.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <system_error>

#include "package/firmware_package.h"
#include "package/intel_hex.h"

namespace pkgflash {
namespace {

// Intel HEX spends at least 2 text bytes on each image byte and up to 13 for
// one-byte records; more than this cannot describe an image of 500000 bytes
// in any reasonable layout.
constexpr std::uintmax_t kMaxFileSize = 16u * 1024 * 1024;

std::string Lowercase(std::string text) {
  // The cast to unsigned char keeps bytes above 127 valid arguments for std::tolower.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

ImageFormat FormatForFileName(const std::filesystem::path& path) {
  // extension() keeps the dot, so "fw.HEX" gives ".hex"; a name without an extension gives an
  // empty string and so a binary.
  const std::string extension = Lowercase(path.extension().string());
  if (extension == ".hex" || extension == ".ihx" || extension == ".ihex") return ImageFormat::IntelHex;
  return ImageFormat::Binary;
}

std::string_view ImageFormatName(ImageFormat format) {
  return format == ImageFormat::IntelHex ? "Intel HEX" : "binary";
}

std::optional<ImageFormat> ParseImageFormat(std::string_view word) {
  if (word == "hex") return ImageFormat::IntelHex;
  if (word == "bin") return ImageFormat::Binary;
  return std::nullopt;
}

Expected<Image> ReadImage(const std::filesystem::path& path, ImageFormat format) {
  const std::string name = path.string();
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // An error from status() is reported as a missing file as well.
  if (error || !std::filesystem::exists(status)) return Error{name + ": no such file"};
  // Reading a FIFO or device could block or never end.
  if (!std::filesystem::is_regular_file(status)) return Error{name + ": not a regular file"};
  const std::uintmax_t file_size = std::filesystem::file_size(path, error);
  if (error) return Error{name + ": cannot read its size: " + error.message()};
  if (file_size > kMaxFileSize) {
    return Error{name + ": " + std::to_string(file_size) + " bytes is too large for an image of at most " +
                 std::to_string(kMaxImageSize) + " bytes"};
  }

  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{name + ": cannot open"};
  std::string content(static_cast<std::size_t>(file_size), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // Fewer bytes than the size taken earlier means the file shrank or failed to read.
  if (static_cast<std::uintmax_t>(in.gcount()) != file_size || in.bad()) {
    return Error{name + ": cannot read"};
  }
  // A byte left after the expected size means the file grew after file_size was taken.
  if (in.peek() != std::ifstream::traits_type::eof()) return Error{name + ": grew while being read"};

  Image image;
  image.format = format;
  if (format == ImageFormat::IntelHex) {
    // The parser gets the same size limit and the address of first_address to fill.
    auto parsed = ParseIntelHex(content, name, kMaxImageSize, &image.first_address);
    if (!parsed) return parsed.error();
    image.bytes = std::move(*parsed);
  } else {
    if (content.size() > kMaxImageSize) {
      return Error{name + ": " + std::to_string(content.size()) + " bytes; an image may hold at most " +
                   std::to_string(kMaxImageSize)};
    }
    image.bytes.assign(content.begin(), content.end());
  }
  // Both paths can yield no bytes, for example an empty binary file.
  if (image.bytes.empty()) return Error{name + ": image is empty"};
  return image;
}

}  // namespace pkgflash
