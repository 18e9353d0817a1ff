/*
 * Checks LoadPackageWithDigest, which loads a package and also gives the SHA-256 hex of every byte
 * of its file. On any failure it gives the loader's own error and leaves the digest string as it
 * was. The comparison is made against a plain LoadPackage of the same file, so both paths must
 * give the same entries and the same errors. Outside Windows it also checks DeviceOf, which
 * resolves a serial port's path and finds the names that point to it in a by-id and a by-path
 * folder.
 */
#include "runlog/package_digest.h"

#include <gtest/gtest.h>

#include <string>

#include "digest/sha256.h"
#include "package/package_loader.h"
#include "runlog/device_of.h"
#include "tests/package/package_bytes.h"

namespace pkgflash::runlog {
namespace {

using test::PackageBytes;
using test::ScratchDir;

// Text after the last entry is in the file, so a digest of the whole file differs from one of the
// parsed part alone.
TEST(PackageDigest, LoadsThePackageAndHashesTheWholeFile) {
  const ScratchDir dir;
  PackageBytes bytes;
  bytes.Header("PRODUCT", 2).Entry(0x11, "MAIN", 300, 1).Entry(0x22, "PANEL", 0);
  bytes.Text("trailing bytes are part of the file");
  const auto file = dir.Write("p.pkg", bytes.bytes);

  FirmwarePackage package;
  std::string digest;
  ASSERT_TRUE(LoadPackageWithDigest(file.string(), package, digest));
  EXPECT_EQ(digest, Sha256Hex(bytes.bytes).value());
  FirmwarePackage from_file;
  ASSERT_EQ(LoadPackage(file, from_file), LoadResult::Loaded);
  ASSERT_EQ(package.file_count, 2);
  EXPECT_EQ(package.description, from_file.description);
  // Both entries are compared field by field and image byte by image byte, descriptions included,
  // so the digest path must convert them just as the plain loader does.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(package.entries[i].target_id, from_file.entries[i].target_id);
    EXPECT_EQ(package.entries[i].description, from_file.entries[i].description);  // converted alike
    ASSERT_EQ(package.entries[i].size, from_file.entries[i].size);
    EXPECT_TRUE(std::equal(package.entries[i].data.get(), package.entries[i].data.get() + package.entries[i].size,
                           from_file.entries[i].data.get()));
  }
}

// The failures are the loader's, word for word, for a file as for a name.
TEST(PackageDigest, FailsAsTheLoaderDoes) {
  const ScratchDir dir;
  PackageBytes too_big;
  // An entry header built by hand whose size field, 500001, is the one the case name calls above
  // the limit.
  too_big.Header("P", 1).Text(std::string("PKG\0", 4)).Raw(test::Bytes(16, 1)).Field("A", 32).U32(0).U32(500001);
  PackageBytes cut;
  cut.Header("P", 1).Entry(1, "A", 10);
  // Dropping 3 bytes of the 10-byte image leaves the file shorter than its entry declares.
  cut.bytes.resize(cut.bytes.size() - 3);
  const struct {
    const char* name;
    std::filesystem::path path;
  } cases[] = {
      {"missing", dir.path() / "none.pkg"},
      {"a folder", dir.path()},
      {"size above the limit", dir.Write("big.pkg", too_big.bytes)},
      {"cut short", dir.Write("cut.pkg", cut.bytes)},
      {"not a package", dir.Write("text.pkg", std::string("hello"))},
  };
  // Each case first proves that the plain loader fails and keeps its LoadDetail; the digest loader
  // must then fail with kind Package and the same message, context and notice, and leave the
  // "untouched" marker in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwarePackage loaded;
    LoadDetail detail;
    ASSERT_NE(LoadPackage(c.path, loaded, nullptr, &detail), LoadResult::Loaded);
    FirmwarePackage package;
    std::string digest = "untouched";
    const Status status = LoadPackageWithDigest(c.path.string(), package, digest);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ErrorKind::Package);
    EXPECT_EQ(status.error().message, detail.error.message);
    EXPECT_EQ(status.error().context, detail.error.context);
    EXPECT_EQ(status.error().notice, detail.error.notice);
    EXPECT_EQ(digest, "untouched");
  }
}

#ifndef _WIN32
// A device reached through a link, a by-id folder that also holds a link to another file, and
// relative links that resolve against their own folder. The expected path is canonical, so every
// link is followed.
TEST(DeviceOf, FollowsLinksAndFindsTheByIdAndByPathNames) {
  const ScratchDir dir;
  const auto device = dir.Write("ttyUSB7", std::string());
  const auto by_id = dir.path() / "by-id";
  std::filesystem::create_directory(by_id);
  std::filesystem::create_symlink("../other", by_id / "usb-Other-if00-port0");
  std::filesystem::create_symlink("../ttyUSB7", by_id / "usb-FTDI_A1B2C3-if00-port0");
  std::filesystem::create_symlink(device, dir.path() / "rack-left");
  const auto by_path = dir.path() / "by-path";
  std::filesystem::create_directory(by_path);
  std::filesystem::create_symlink("../ttyUSB7", by_path / "pci-0000:00:14.0-usb-0:2:1.0-port0");

  const Device through_link = DeviceOf((dir.path() / "rack-left").string(), by_id, by_path);
  EXPECT_EQ(through_link.path, std::filesystem::canonical(device).string());
  ASSERT_TRUE(through_link.by_id);
  EXPECT_EQ(*through_link.by_id, (by_id / "usb-FTDI_A1B2C3-if00-port0").string());
  ASSERT_TRUE(through_link.by_path);
  EXPECT_EQ(*through_link.by_path, (by_path / "pci-0000:00:14.0-usb-0:2:1.0-port0").string());
  // A by-path folder that does not exist gives no by-path name; it is not an error.
  EXPECT_FALSE(DeviceOf((dir.path() / "rack-left").string(), by_id, dir.path() / "no-such-folder").by_path);

  // A port named by its by-id link resolves to the same device and finds the same by-id name.
  const Device by_its_id = DeviceOf((by_id / "usb-FTDI_A1B2C3-if00-port0").string(), by_id);
  EXPECT_EQ(by_its_id.path, through_link.path);
  EXPECT_EQ(by_its_id.by_id, through_link.by_id);

  const auto other = dir.Write("ttyS0", std::string());
  // A file with no link to it in by-id gets no by-id name, and neither does any file when the
  // folder is missing.
  EXPECT_FALSE(DeviceOf(other.string(), by_id).by_id);
  EXPECT_FALSE(DeviceOf(other.string(), dir.path() / "no-such-folder").by_id);
  // A port that does not exist keeps its path as given, with no names.
  const Device missing = DeviceOf("/dev/no-such-port-here", by_id);
  EXPECT_EQ(missing.path, "/dev/no-such-port-here");
  EXPECT_FALSE(missing.by_id);
}
#endif

}  // namespace
}  // namespace pkgflash::runlog
