/*
 * Tests LoadPackage on package files built byte by byte. The layout the cases rely on is a 50-byte
 * header (16-byte magic, 32-byte description at 16-47, 2-byte count at 48-49) and, per entry, a
 * 60-byte header (tag 4, target id 16, description 32, 4 unchecked bytes, size 4) followed by the
 * image. A table of cases checks the result, the order of the progress callbacks, the count kept
 * and that no file descriptor is left open. Further tests check error offsets, filled entries and
 * text conversion, what remains after failures, an injected allocation failure, non-regular files,
 * the window messages and ReleaseImages.
 */
#include "package/package_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "package/text_codec.h"
#include "tests/package/failing_allocation.h"
#include "tests/package/package_bytes.h"

namespace pkgflash {
namespace {

using test::Bytes;
using test::PackageBytes;

// "Прошивка" in KOI8-R.
const std::string kKoi8rFirmware = "\xF0\xD2\xCF\xDB\xC9\xD7\xCB\xC1";

// Records the order of the progress points and what the package held at each.
class RecordingProgress : public LoadProgress {
 public:
  // 'D' is appended when the description has been read and 'C' when the count has, so "D" alone
  // means loading stopped between the two.
  std::string events;
  std::string description_at_event;
  // -1 marks that CountRead never ran.
  std::int32_t count_at_event = -1;

  void DescriptionRead(const FirmwarePackage& package) override {
    events += 'D';
    description_at_event = FieldText(package.description);
  }
  void CountRead(const FirmwarePackage& package) override {
    events += 'C';
    count_at_event = package.file_count;
  }
};

// Open descriptors of this process, to see that no path leaves the file open.
int OpenDescriptors() {
#ifdef __linux__
  // Both counts in a test are taken the same way, so only their difference matters; on other
  // systems both are 0 and the check always passes.
  int count = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
#else
  return 0;
#endif
}

struct LoadCase {
  const char* name;
  Bytes bytes;
  // result, events and file_count are what the load must give for these bytes.
  LoadResult result;
  const char* events;
  std::int32_t file_count;
};

// Takes the bytes by value and shortens the copy, e.g. a 50-byte header cut to 49 ends inside the
// count.
Bytes Truncated(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

std::vector<LoadCase> LoadCases() {
  // 50 + 60 + 300 = 410 bytes; its image runs from byte 110 to 409.
  const Bytes one_entry = PackageBytes{}.Header("one", 1).Entry(1, "cpu", 300).bytes;
  PackageBytes sixteen;
  sixteen.Header("full", 16);
  // Sizes 0 to 15, so one of the sixteen images is empty.
  for (std::uint8_t i = 0; i < 16; ++i) sixteen.Entry(i, "e", i);
  PackageBytes seventeen;
  seventeen.Header("too many", 17);
  // All 17 entries are really present, so the refusal can only come from the count itself.
  for (std::uint8_t i = 0; i < 17; ++i) seventeen.Entry(i, "e", 1);
  return {
      {"header only, no entries", PackageBytes{}.Header("", 0).bytes, LoadResult::Loaded, "DC", 0},
      {"magic bytes 14-15 are free", PackageBytes{}.Header("x", 0, {'A', 'B'}).bytes,
       LoadResult::Loaded, "DC", 0},
      {"magic in small letters",
       PackageBytes{}.Text("<boot_package>").Raw({0, 0}).Field("", 32).U16(0).bytes,
       LoadResult::BadFormat, "", 0},
      {"magic byte 13 differs",
       PackageBytes{}.Text("<BOOT_PACKAGE]").Raw({0, 0}).Field("", 32).U16(0).bytes,
       LoadResult::BadFormat, "", 0},
      {"empty file", {}, LoadResult::BadFormat, "", 0},
      {"file ends inside magic", Truncated(PackageBytes{}.Header("", 0).bytes, 15),
       LoadResult::BadFormat, "", 0},
      {"file ends inside description", Truncated(PackageBytes{}.Header("", 0).bytes, 47),
       LoadResult::BadFormat, "", 0},
      {"file ends inside count", Truncated(PackageBytes{}.Header("", 0).bytes, 49),
       LoadResult::BadFormat, "D", 0},
      {"sixteen entries", sixteen.bytes, LoadResult::Loaded, "DC", 16},
      {"seventeen entries refused after the count", seventeen.bytes, LoadResult::BadFormat, "DC", 17},
      {"count of 65535", PackageBytes{}.Header("", 65535).bytes, LoadResult::BadFormat, "DC", 65535},
      {"tag PKG1", PackageBytes{}.Header("", 1).Entry(1, "", 1, 0, "PKG1").bytes,
       LoadResult::BadFormat, "DC", 1},
      {"tag PKG blank", PackageBytes{}.Header("", 1).Entry(1, "", 1, 0, "PKG ").bytes,
       LoadResult::BadFormat, "DC", 1},
      {"image of 500000 bytes", PackageBytes{}.Header("", 1).Entry(1, "", 500000).bytes,
       LoadResult::Loaded, "DC", 1},
      {"image of 500001 bytes", PackageBytes{}.Header("", 1).Entry(1, "", 500001).bytes,
       LoadResult::BadFormat, "DC", 1},
      {"empty image", PackageBytes{}.Header("", 1).Entry(1, "", 0).bytes, LoadResult::Loaded, "DC", 1},
      {"file ends inside entry header", Truncated(one_entry, 50 + 59), LoadResult::BadFormat, "DC", 1},
      {"file ends inside image", Truncated(one_entry, one_entry.size() - 1), LoadResult::BadFormat,
       "DC", 1},
      {"more entries declared than held",
       PackageBytes{}.Header("", 2).Entry(1, "", 4).bytes, LoadResult::BadFormat, "DC", 2},
      {"bytes after the last image are ignored",
       PackageBytes{one_entry}.Text("trailing garbage").bytes, LoadResult::Loaded, "DC", 1},
  };
}

// One folder serves every case; "case.pkg" is overwritten each time. Cut files show which checks
// ran: a cut before byte 48 gives no events, a cut inside the count gives only "D", and every
// entry failure comes after "DC" with the count already stored, even when the count 17 or 65535 is
// itself refused.
TEST(PackageLoader, ChecksEachFieldInOrder) {
  test::ScratchDir dir;
  for (const LoadCase& c : LoadCases()) {
    SCOPED_TRACE(c.name);
    const auto path = dir.Write("case.pkg", c.bytes);
    // A fresh package per case, so file_count reflects only this load and stays 0 when the count
    // was never read.
    FirmwarePackage package;
    RecordingProgress progress;
    // Taken right before the call so that descriptors opened by writing the file are not counted.
    const int descriptors_before = OpenDescriptors();
    EXPECT_EQ(LoadPackage(path, package, &progress), c.result);
    EXPECT_EQ(OpenDescriptors(), descriptors_before) << "the file was left open";
    EXPECT_EQ(progress.events, c.events);
    EXPECT_EQ(package.file_count, c.file_count);
  }
}

// The command line tells which check failed and where; the window's result
// stays the same.
TEST(PackageLoader, SaysWhichCheckFailedAndWhere) {
  // 410 bytes: header 50, entry header 60, image 300 from byte 110.
  const Bytes one_entry = PackageBytes{}.Header("one", 1).Entry(1, "cpu", 300).bytes;
  // The first entry takes 60 + 10 = 70 bytes, so entry 2 starts at byte 120 and its size field at
  // 120 + 56 = 176.
  const Bytes two_entries = PackageBytes{}.Header("two", 2).Entry(1, "a", 10).Entry(2, "b", 5).bytes;
  const struct {
    const char* name;
    Bytes bytes;
    std::string reason;
  } cases[] = {
      {"empty file", {}, "at byte 0: the file ends inside the magic, which runs from byte 0 to byte 15"},
      {"magic byte 13 differs", PackageBytes{}.Text("<BOOT_PACKAGE]").Raw({0, 0}).Field("", 32).U16(0).bytes,
       "at byte 0: bytes 0-13 are not \"<BOOT_PACKAGE>\" (byte 13 differs)"},
      {"magic in small letters", PackageBytes{}.Text("<boot_package>").Raw({0, 0}).Field("", 32).U16(0).bytes,
       "(byte 1 differs)"},
      {"cut in the description", Truncated(PackageBytes{}.Header("", 0).bytes, 40),
       "at byte 40: the file ends inside the package description, which runs from byte 16 to byte 47"},
      {"seventeen entries", PackageBytes{}.Header("", 17).bytes, "at byte 48: entry count 17 is above 16"},
      {"second tag broken", PackageBytes{}.Header("", 2).Entry(1, "", 10).Entry(2, "", 1, 0, "PKG1").bytes,
       "at byte 120: entry 2: the tag is not \"PKG\" and a zero byte"},
      {"size above the limit", PackageBytes{}.Header("", 2).Entry(1, "", 10).Entry(2, "", 500001).bytes,
       "at byte 176: entry 2: image size 500001 is above 500000"},
      {"cut in an entry header", Truncated(one_entry, 50 + 30),
       "at byte 80: the file ends inside the description of entry 1, which runs from byte 70 to byte 101"},
      {"cut in an image", Truncated(one_entry, one_entry.size() - 1),
       "at byte 409: the file ends inside the image of entry 1 (300 bytes), which runs from byte 110 to "
       "byte 409"},
      {"more entries declared than held", Truncated(two_entries, 50 + 70),
       "at byte 120: the file ends inside the tag of entry 2, which runs from byte 120 to byte 123"},
  };
  test::ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwarePackage package;
    LoadDetail detail;
    // Progress may be null; detail receives the reason text with the byte offset.
    EXPECT_EQ(LoadPackage(dir.Write("case.pkg", c.bytes), package, nullptr, &detail), LoadResult::BadFormat);
    EXPECT_NE(detail.error.message.find(c.reason), std::string::npos) << detail.error.message;
  }

  // A good file: no reason, and the offset right after the last image, which
  // is where bytes the loader never reads would begin.
  Bytes trailing = two_entries;
  // One byte past the last image, which a good load must not count as read.
  trailing.push_back(0x55);
  FirmwarePackage package;
  LoadDetail detail;
  ASSERT_EQ(LoadPackage(dir.Write("good.pkg", trailing), package, nullptr, &detail), LoadResult::Loaded);
  EXPECT_EQ(detail.error.message, "");
  // bytes_read is 50 + 70 + 65 = 185, the end of entry 2's image, not 186.
  EXPECT_EQ(detail.bytes_read, two_entries.size());
  LoadDetail missing;
  // A missing file gives CannotOpen and still fills the detail.
  EXPECT_EQ(LoadPackage(dir.path() / "none.pkg", package, nullptr, &missing), LoadResult::CannotOpen);
  EXPECT_EQ(missing.error.message, "no such file");
  // The error stands on its own: the file it is about and the window's text.
  EXPECT_EQ(missing.error.kind, ErrorKind::Package);
  EXPECT_EQ(missing.error.context, (dir.path() / "none.pkg").string());
  EXPECT_EQ(missing.error.notice, "Невозможно открыть файл !");
}

// The magic tail {0x12, 0x34} shows the two free bytes are ignored; entry 1 mixes ASCII with two
// KOI8-R letters and holds a 3-byte image counting from 10; entry 2 has a description of 32 letter
// bytes with no zero and an empty image.
TEST(PackageLoader, FillsThePackageAndConvertsTexts) {
  test::ScratchDir dir;
  const auto path = dir.Write("two.pkg", PackageBytes{}
                                             .Header(kKoi8rFirmware, 2, {0x12, 0x34})
                                             .Entry(0xA5, "CPU \xE1\xC2", 3, 10)
                                             .Entry(0x5A, std::string(32, '\xC1'), 0)
                                             .bytes);
  FirmwarePackage package;
  RecordingProgress progress;
  ASSERT_EQ(LoadPackage(path, package, &progress), LoadResult::Loaded);

  // The description is already converted when DescriptionRead fires, not only after loading ends.
  EXPECT_EQ(progress.description_at_event, "Прошивка");
  EXPECT_EQ(progress.count_at_event, 2);
  EXPECT_EQ(FieldText(package.description), "Прошивка");
  ASSERT_EQ(package.file_count, 2);

  const PackageEntry& first = package.entries[0];
  TargetId expected_id;
  // PackageBytes::Entry fills all 16 target id bytes with the id value.
  expected_id.fill(0xA5);
  EXPECT_EQ(first.target_id, expected_id);
  EXPECT_EQ(FieldText(first.description), "CPU Аб");
  ASSERT_EQ(first.size, 3u);
  ASSERT_NE(first.data, nullptr);
  EXPECT_EQ((Bytes{first.data[0], first.data[1], first.data[2]}), (Bytes{10, 11, 12}));

  // A description filling all 32 bytes is converted in full.
  const PackageEntry& second = package.entries[1];
  // The last of the 16 id bytes shows the whole id was read.
  EXPECT_EQ(second.target_id[15], 0x5A);
  std::string thirty_two_a;
  // Each "а" is two UTF-8 bytes, so the expected text is 64 bytes for 32 characters.
  for (int i = 0; i < 32; ++i) thirty_two_a += "а";
  EXPECT_EQ(FieldText(second.description), thirty_two_a);
  EXPECT_EQ(second.size, 0u);
  // An empty image still gets a buffer, so a null data pointer always means nothing was allocated.
  EXPECT_NE(second.data, nullptr) << "a size of 0 gives a valid, empty buffer";

  // Slots past file_count up to kMaxEntries stay untouched.
  for (std::size_t i = 2; i < kMaxEntries; ++i) EXPECT_EQ(package.entries[i].data, nullptr);
}

TEST(PackageLoader, KeepsWhatWasReadBeforeAFailure) {
  test::ScratchDir dir;
  FirmwarePackage package;
  // Cut at 50 + 68 + 64: entry 1 complete (60 + 8), entry 2's header (60) plus 4 of its 8 image
  // bytes, so the load fails after entry 2's buffer exists.
  const auto cut = dir.Write("cut.pkg", Truncated(PackageBytes{}.Header(kKoi8rFirmware, 2)
                                                      .Entry(1, "a", 8)
                                                      .Entry(2, "b", 8)
                                                      .bytes,
                                                  50 + 68 + 64));
  // The call without progress or detail arguments is used here.
  ASSERT_EQ(LoadPackage(cut, package), LoadResult::BadFormat);
  EXPECT_EQ(FieldText(package.description), "Прошивка");
  EXPECT_NE(package.entries[0].data, nullptr);
  // The buffer is attached before its bytes are read, so a cut image leaves it in place for
  // ReleaseImages.
  EXPECT_NE(package.entries[1].data, nullptr) << "the buffer being filled stays attached";

  FirmwarePackage oversized;
  const auto big = dir.Write("big.pkg", PackageBytes{}.Header("", 1).Entry(1, "", 500001).bytes);
  ASSERT_EQ(LoadPackage(big, oversized), LoadResult::BadFormat);
  // The size check comes before allocation, so a 500001-byte entry leaves its slot null.
  EXPECT_EQ(oversized.entries[0].data, nullptr) << "nothing is allocated for a refused size";
}

TEST(PackageLoader, ReportsAFailedAllocation) {
  test::ScratchDir dir;
  // 4321 is used only as entry 2's image size, so only that allocation is targeted.
  const auto path = dir.Write("alloc.pkg", PackageBytes{}
                                               .Header("", 3)
                                               .Entry(1, "", 10)
                                               .Entry(2, "", 4321)
                                               .Entry(3, "", 10)
                                               .bytes);
  FirmwarePackage package;
  const int descriptors_before = OpenDescriptors();
  // Set and cleared right around the load, so the test's own allocations are not affected.
  test::FailArrayNewOfSize(4321);
  const LoadResult result = LoadPackage(path, package);
  test::StopFailingArrayNew();
  // The failed allocation gives OutOfMemory, not BadFormat, and the file is still closed.
  EXPECT_EQ(result, LoadResult::OutOfMemory);
  EXPECT_EQ(OpenDescriptors(), descriptors_before);
  // Entry 1 keeps its image, entry 2 has no buffer, and entry 3 is never reached.
  EXPECT_NE(package.entries[0].data, nullptr);
  EXPECT_EQ(package.entries[1].data, nullptr);
  EXPECT_EQ(package.entries[2].data, nullptr);
}

TEST(PackageLoader, OpensOnlyRegularFiles) {
  test::ScratchDir dir;
  // A missing file and the folder itself are refused.
  std::vector<std::filesystem::path> refused = {dir.path() / "missing.pkg", dir.path()};
#ifndef _WIN32
  // Opening a FIFO would block until a writer appears.
  const auto fifo = dir.path() / "fifo.pkg";
  // mkfifo returns 0 on success; the FIFO gets no writer, so the loader must refuse it without
  // opening it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  refused.push_back(fifo);
  // A character device, not a regular file.
  refused.push_back("/dev/null");
#endif
  for (const auto& path : refused) {
    SCOPED_TRACE(path.string());
    FirmwarePackage package;
    RecordingProgress progress;
    EXPECT_EQ(LoadPackage(path, package, &progress), LoadResult::CannotOpen);
    // No progress event, so the refusal comes before any byte is read.
    EXPECT_EQ(progress.events, "");
  }
}

TEST(PackageLoader, FailureMessages) {
  // Loaded maps to an empty string; each failure result has its own window text.
  EXPECT_EQ(LoadFailureMessage(LoadResult::Loaded), "");
  EXPECT_EQ(LoadFailureMessage(LoadResult::CannotOpen), "Невозможно открыть файл !");
  EXPECT_EQ(LoadFailureMessage(LoadResult::BadFormat), "Неверный формат файла !");
  EXPECT_EQ(LoadFailureMessage(LoadResult::OutOfMemory), "Невозможно выделить память !");
}

TEST(FirmwarePackage, ReleaseImagesFreesAllSixteenWhateverTheCount) {
  FirmwarePackage package;
  // All 16 slots get a buffer while file_count says 2, so ReleaseImages must ignore the count.
  for (PackageEntry& entry : package.entries) entry.data.reset(new std::uint8_t[1]);
  package.file_count = 2;
  ReleaseImages(package);
  for (const PackageEntry& entry : package.entries) EXPECT_EQ(entry.data, nullptr);
}

}  // namespace
}  // namespace pkgflash
