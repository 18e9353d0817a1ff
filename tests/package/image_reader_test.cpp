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

TEST(ImageReader, TakesHexByContentAndBinaryOtherwise) {
  test::ScratchDir dir;
  // The name says nothing: content decides.
  const auto hex = dir.Write("image.bin", std::string(":0100020042BB\r\n:00000001FF\r\n"));
  const auto binary = dir.Write("image.hex", Bytes{0x0C, 0x94, 0x34, 0x00, ':', 0x00});
  const auto empty = dir.Write("empty", Bytes{});

  const auto from_hex = ReadImage(hex);
  ASSERT_TRUE(from_hex.ok()) << from_hex.error().message;
  EXPECT_EQ(*from_hex, (Bytes{0xFF, 0xFF, 0x42}));
  const auto from_binary = ReadImage(binary);
  ASSERT_TRUE(from_binary.ok());
  EXPECT_EQ(*from_binary, (Bytes{0x0C, 0x94, 0x34, 0x00, ':', 0x00}));
  const auto from_empty = ReadImage(empty);
  ASSERT_TRUE(from_empty.ok());
  EXPECT_TRUE(from_empty->empty());
}

TEST(ImageReader, Refusals) {
  test::ScratchDir dir;
  std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {dir.Write("max.bin", Bytes(500001, 0xAB)), "500001 bytes; an image may hold at most 500000"},
      {dir.Write("cpu.hex", std::string(":0100000042BD\n:0100000042BC\n")), "cpu.hex:2: checksum mismatch"},
      {dir.path() / "missing.bin", "missing.bin: no such file"},
      {dir.path(), "not a regular file"},
  };
#ifndef _WIN32
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  cases.emplace_back(fifo, "fifo: not a regular file");
#endif
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path.string());
    const auto image = ReadImage(path);
    ASSERT_FALSE(image.ok());
    EXPECT_NE(image.error().message.find(error), std::string::npos) << image.error().message;
  }
  const auto limit = ReadImage(dir.Write("limit.bin", Bytes(500000, 1)));
  ASSERT_TRUE(limit.ok());
  EXPECT_EQ(limit->size(), 500000u);
}

}  // namespace
}  // namespace pkgflash
