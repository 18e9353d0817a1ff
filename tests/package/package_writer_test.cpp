/*
 * Tests WritePackageFile and SerializePackage by writing packages, reading them back with
 * LoadPackage and comparing every field and image. It also compares serialized bytes against a
 * PackageBytes layout, and checks that refusals and an existing file leave the folder as it was.
 * Helpers build fields with EncodeKoi8rField and ParseTargetId, and list the folder to catch
 * leftover files.
 */
#include "package/package_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/koi8r_encoder.h"
#include "package/package_loader.h"
#include "package/target_id_text.h"
#include "package/text_codec.h"
#include "tests/package/package_bytes.h"

namespace pkgflash {
namespace {

using test::Bytes;

// A refused text records a test failure and yields an all-zero field, so the test still runs to
// its later checks.
TextField Koi8r(const std::string& text) {
  auto field = EncodeKoi8rField(text);
  EXPECT_TRUE(field.ok()) << text;
  return field.ok() ? *field : TextField{};
}

// Like Koi8r: a refused id records a failure and gives 16 zero bytes.
TargetId Target(const std::string& text) {
  auto id = ParseTargetId(text);
  EXPECT_TRUE(id.ok()) << text;
  return id.ok() ? *id : TargetId{};
}

// Steps by 7 with uint8_t wraparound, e.g. first 1 gives 1, 8, 15, ...; since 7 is odd, each run
// of 256 bytes holds every value once.
Bytes Counting(std::size_t size, std::uint8_t first) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i * 7);
  return bytes;
}

// Sorted, so the comparison does not depend on directory order.
std::vector<std::string> FilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    names.push_back(file.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// descriptions and description are the expected UTF-8 texts after the loader's KOI8-R to CP1251
// conversion, one per entry plus the header's.
void ExpectLoadsAs(const std::filesystem::path& path, const PackageToWrite& written,
                   const std::vector<std::string>& descriptions, const std::string& description) {
  FirmwarePackage package;
  ASSERT_EQ(LoadPackage(path, package), LoadResult::Loaded);
  EXPECT_EQ(FieldText(package.description), description);
  // The loader keeps the count as int32, the written list as size_t.
  ASSERT_EQ(package.file_count, static_cast<std::int32_t>(written.entries.size()));
  for (std::size_t i = 0; i < written.entries.size(); ++i) {
    SCOPED_TRACE(i);
    const PackageEntry& entry = package.entries[i];
    EXPECT_EQ(entry.target_id, written.entries[i].target_id);
    EXPECT_EQ(FieldText(entry.description), descriptions[i]);
    ASSERT_EQ(entry.size, written.entries[i].image.size());
    ASSERT_NE(entry.data, nullptr);
    // Compares the whole image, so any shifted or dropped byte shows.
    EXPECT_EQ(Bytes(entry.data.get(), entry.data.get() + entry.size), written.entries[i].image);
  }
}

TEST(PackageWriter, WritesWhatTheLoaderReadsBack) {
  test::ScratchDir dir;
  const std::vector<std::string> descriptions = {
      "Процессор", "ASCII board", "абвгдежзийклмнопрстуфхцчшщъыьэюя", ""};
  PackageToWrite written;
  written.description = Koi8r("Прошивка изделия");
  // Covers a 32-hex-digit id and text ids, an image of exactly the 500000-byte limit, an empty
  // image, a description filling all 32 bytes and an empty one.
  written.entries = {
      {Target("00112233445566778899aabbccddeeff"), Koi8r(descriptions[0]), Counting(1000, 1)},
      {Target("IO-BOARD"), Koi8r(descriptions[1]), Counting(500000, 3)},
      {Target("0123456789ABCDEF"), Koi8r(descriptions[2]), {}},
      {Target("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), Koi8r(descriptions[3]), Counting(1, 9)},
  };
  const auto path = dir.path() / "out.pkg";
  const Status status = WritePackageFile(path, written, Overwrite::Refuse);
  ASSERT_TRUE(status.ok()) << status.error().message;
  ExpectLoadsAs(path, written, descriptions, "Прошивка изделия");
  // Only the target file remains, so no other file is left behind.
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"out.pkg"});
}

TEST(PackageWriter, WritesSixteenEntries) {
  test::ScratchDir dir;
  PackageToWrite written;
  std::vector<std::string> descriptions;
  for (std::uint8_t i = 0; i < 16; ++i) {
    descriptions.push_back("Блок " + std::to_string(i));
    // Image sizes 0, 100, ..., 1500, so the first entry is empty.
    written.entries.push_back({Target("unit" + std::to_string(i)), Koi8r(descriptions.back()),
                               Counting(i * 100u, i)});
  }
  const auto path = dir.path() / "sixteen.pkg";
  ASSERT_TRUE(WritePackageFile(path, written, Overwrite::Refuse).ok());
  // The header description was never set, so it loads as empty text.
  ExpectLoadsAs(path, written, descriptions, "");
}

TEST(PackageWriter, ZeroesTheFreeMagicBytesAndReservedFields) {
  PackageToWrite written;
  written.description = Koi8r("A");
  written.entries = {{Target("t"), Koi8r("B"), {0xEE}}};
  // Serializes in memory, without writing a file.
  const auto bytes = SerializePackage(written);
  ASSERT_TRUE(bytes.ok());
  // The header uses the default {0, 0} magic tail; the text id "t" is followed by 15 zero bytes to
  // fill the 16-byte id; the writer puts 0 in the four bytes before the size, where
  // PackageBytes::Entry puts 0xDEADBEEF.
  const Bytes expected = test::PackageBytes{}
                             .Header("A", 1)
                             .Text(std::string("PKG\0t", 5))
                             .Raw(Bytes(15, 0))
                             .Field("B", 32)
                             .U32(0)
                             .U32(1)
                             .Raw({0xEE})
                             .bytes;
  EXPECT_EQ(*bytes, expected);
}

TEST(PackageWriter, RefusalsLeaveNoFile) {
  test::ScratchDir dir;
  PackageToWrite seventeen;
  // 17 default entries: the count alone is over the limit.
  seventeen.entries.resize(17);
  PackageToWrite oversized;
  // One byte over the 500000-byte image limit.
  oversized.entries = {{Target("a"), {}, Bytes(500001)}};
  // Named: a temporary bound to a Case's reference would be gone before the loop.
  const PackageToWrite empty{};
  struct Case {
    const char* name;
    const PackageToWrite& package;
    std::filesystem::path path;
    std::string error;
  };
  // The first two cases are refused for their content and the third when creating the file.
  const std::vector<Case> cases = {
      {"17 entries", seventeen, dir.path() / "a.pkg", "17 entries; a package holds at most 16"},
      {"image of 500001 bytes", oversized, dir.path() / "b.pkg", "entry 1: image of 500001 bytes"},
      {"folder that does not exist", empty, dir.path() / "none" / "c.pkg", "c.pkg: cannot create a file in its folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status = WritePackageFile(c.path, c.package, Overwrite::Refuse);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find(c.error), std::string::npos) << status.error().message;
  }
  // No case leaves a file, partial or complete, in the folder.
  EXPECT_TRUE(FilesIn(dir.path()).empty());
}

TEST(PackageWriter, ReplacesAnExistingFileOnlyWhenAsked) {
  test::ScratchDir dir;
  // An existing file whose bytes must survive a refused write.
  const auto path = dir.Write("out.pkg", std::string("keep me"));
  PackageToWrite written;
  written.entries = {{Target("a"), Koi8r("new"), {1, 2}}};

  const Status refused = WritePackageFile(path, written, Overwrite::Refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("already exists"), std::string::npos);
  // The old bytes are still there after the refusal.
  EXPECT_EQ(test::ReadFile(path), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));

  // With Replace, the same path takes the new package.
  ASSERT_TRUE(WritePackageFile(path, written, Overwrite::Replace).ok());
  ExpectLoadsAs(path, written, {"new"}, "");
  // Replacing leaves only out.pkg, with no extra file beside it.
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"out.pkg"});
}

}  // namespace
}  // namespace pkgflash
