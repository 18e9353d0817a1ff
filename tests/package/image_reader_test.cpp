/*
 * Tests the image reader. The format comes from a file name's extension, matched without regard to
 * case, and names that only resemble an extension fall back to binary. The format-name option is
 * parsed strictly. Each format is read as given, whatever the content looks like. Oversized,
 * empty, malformed, missing and non-regular files are refused. Files are written into a scratch
 * directory from the package test helpers.
 */
#include "package/image_reader.h"

#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "tests/package/package_bytes.h"

namespace pkgflash {
namespace {

using test::Bytes;

TEST(ImageReader, FormatFollowsTheFileName) {
  const struct {
    const char* name;
    ImageFormat format;
  } cases[] = {
      {"cpu.hex", ImageFormat::IntelHex},  {"CPU.HEX", ImageFormat::IntelHex},
      {"cpu.Ihx", ImageFormat::IntelHex},  {"dir.bin/cpu.IHEX", ImageFormat::IntelHex},
      {"cpu.bin", ImageFormat::Binary},    {"cpu", ImageFormat::Binary},
      {"cpu.hex.bin", ImageFormat::Binary}, {"cpu.hexx", ImageFormat::Binary},
      {"hex", ImageFormat::Binary},        {".hex", ImageFormat::Binary},  // a hidden file, no extension
  };
  // SCOPED_TRACE names the failing row, since every case runs inside this one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatForFileName(c.name), c.format);
  }
  // Option names match exactly. Unlike extensions, "HEX" in upper case and the empty name yield no
  // format.
  EXPECT_EQ(ParseImageFormat("hex"), ImageFormat::IntelHex);
  EXPECT_EQ(ParseImageFormat("bin"), ImageFormat::Binary);
  EXPECT_EQ(ParseImageFormat("HEX"), std::nullopt);
  EXPECT_EQ(ParseImageFormat(""), std::nullopt);
}

// The content never decides: a HEX-looking binary is flashed as it stands,
// and a .hex file that is not clean Intel HEX is refused, not packed as text.
TEST(ImageReader, ReadsTheFormatItIsGiven) {
  test::ScratchDir dir;
  const std::string hex_text = ":0100020042BB\r\n:00000001FF\r\n";
  // The same HEX text is saved under a .bin name and a .hex name, so only the format argument
  // differs between the two reads.
  const auto hex_named_bin = dir.Write("image.bin", hex_text);
  const auto hex = dir.Write("image.hex", hex_text);

  const auto as_binary = ReadImage(hex_named_bin, ImageFormat::Binary);
  ASSERT_TRUE(as_binary.ok()) << as_binary.error().message;
  EXPECT_EQ(as_binary->bytes, Bytes(hex_text.begin(), hex_text.end()));
  EXPECT_EQ(as_binary->format, ImageFormat::Binary);

  const auto as_hex = ReadImage(hex, ImageFormat::IntelHex);
  ASSERT_TRUE(as_hex.ok()) << as_hex.error().message;
  // The single record at address 2 lands after two 0xFF fill bytes, and first_address reports that
  // 2.
  EXPECT_EQ(as_hex->bytes, (Bytes{0xFF, 0xFF, 0x42}));
  EXPECT_EQ(as_hex->format, ImageFormat::IntelHex);
  EXPECT_EQ(as_hex->first_address, 2u);
}

TEST(ImageReader, Refusals) {
  test::ScratchDir dir;
  struct Case {
    std::filesystem::path path;
    ImageFormat format;
    std::string error;
  };
  // Each case only requires its expected text somewhere in the message, so surrounding text such
  // as the directory path is not pinned.
  std::vector<Case> cases = {
      {dir.Write("max.bin", Bytes(500001, 0xAB)), ImageFormat::Binary,
       "500001 bytes; an image may hold at most 500000"},
      {dir.Write("cpu.hex", std::string(":0100000042BD\n:0100000042BC\n")), ImageFormat::IntelHex,
       "cpu.hex:2: checksum mismatch"},
      {dir.Write("empty.bin", Bytes{}), ImageFormat::Binary, "empty.bin: image is empty"},
      {dir.Write("nodata.hex", std::string(":00000001FF\n")), ImageFormat::IntelHex,
       "nodata.hex: image is empty"},
      {dir.Write("vectors.hex", Bytes{0x0C, 0x94, 0x34, 0x00}), ImageFormat::IntelHex,
       "vectors.hex:1: a record must begin with ':'"},
      {dir.path() / "missing.bin", ImageFormat::Binary, "missing.bin: no such file"},
      {dir.path(), ImageFormat::Binary, "not a regular file"},
  };
#ifndef _WIN32
  // mkfifo is POSIX-only, so the FIFO case is added only off Windows.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({fifo, ImageFormat::Binary, "fifo: not a regular file"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto image = ReadImage(c.path, c.format);
    ASSERT_FALSE(image.ok());
    EXPECT_NE(image.error().message.find(c.error), std::string::npos) << image.error().message;
  }
  // 500000 bytes is the largest image accepted, one byte under the refused max.bin case.
  const auto limit = ReadImage(dir.Write("limit.bin", Bytes(500000, 1)), ImageFormat::Binary);
  ASSERT_TRUE(limit.ok());
  EXPECT_EQ(limit->bytes.size(), 500000u);
}

}  // namespace
}  // namespace pkgflash
