/*
 * Checks the text of run log records and of the words and times inside them. JsonLine turns an
 * EntryRecord or a ProductRecord into one line: the origin's fields come first, then the record's
 * own, in a fixed order. Where the order matters, a test compares the whole string; where only
 * values matter, it parses the line. ResultText and UtcTimeText fill the "result" and "time"
 * fields, and they are checked over every result and over calendar and rounding edges. LoadedEntry
 * takes an entry through the real package loader, so its description is in the form a run records.
 */
#include "runlog/log_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "package/package_loader.h"
#include "runlog/utc_time.h"
#include "tests/package/package_bytes.h"

namespace pkgflash::runlog {
namespace {

using namespace std::chrono;
using test::PackageBytes;
using test::ScratchDir;

// 2026-12-16T17:23:23.123456Z
const system_clock::time_point kTime =
    sys_days{year{2026} / 12 / 16} + 17h + 23min + 23s + 123456us;

// Every Origin field is filled, both by-id and by-path names included, so the head that each
// record begins with has no null in it; the 64-character 'a' and 'c' strings stand in the package
// digest and signer fields.
Origin SampleOrigin() {
  return {"rack-3", "0.2.0", "COM3", {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0",
                                   "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"},
          "/srv/line/product.pkg", std::string(64, 'a'), std::string(64, 'c'), "Иванов"};
}

// The entry exactly as a loaded package holds it: its description went
// through the loader's KOI8-R conversion.
PackageEntry LoadedEntry(const std::string& koi8r_description) {
  // A one-entry package written to a scratch folder and loaded as a run would load it; target byte
  // 0x5A is repeated over the whole target id, which the first test expects as "5a" sixteen times.
  const ScratchDir dir;
  const auto file =
      dir.Write("one.pkg", PackageBytes().Header("package", 1).Entry(0x5A, koi8r_description, 3).bytes);
  FirmwarePackage package;
  EXPECT_EQ(LoadPackage(file, package), LoadResult::Loaded);
  // The entry is moved out of the local package, which goes away when the function returns.
  return std::move(package.entries[0]);
}

// A whole-string compare pins every field's place: serials come between image_sha256 and revision
// even though they are set later here, and the two flags never set (last_block_unconfirmed,
// nothing_sent) still appear as false. The time 17:23:23 plus 123456 us is written as .123, and
// the mac 0x0012'3456'789A is written in decimal as 78187493530.
TEST(JsonLine, EntryRecordHasEveryFieldInOrder) {
  // "Прошивка" in KOI8-R.
  const PackageEntry loaded = LoadedEntry("\xF0\xD2\xCF\xDB\xC9\xD7\xCB\xC1");
  EntryRecord record;
  record.origin = SampleOrigin();
  record.time = kTime;
  record.entry = 1;
  record.target_id = loaded.target_id;
  record.target_id[15] = 0x0F;  // a low byte keeps its leading zero
  record.description = loaded.description;
  record.size = 65536;
  record.image_sha256 = std::string(64, 'b');
  record.revision = 2;
  record.blocks = 256;
  record.resends = 3;
  record.checked = true;
  record.skipped = true;
  record.serials = {{"board", 100017}, {"mac", 0x0012'3456'789AULL}};
  record.result = Result::kProgrammed;
  record.duration_ms = 6123;
  EXPECT_EQ(JsonLine(record),
            R"({"record":"entry","time":"2026-12-16T17:23:23.123Z","host":"rack-3","tool_version":"0.2.0",)"
            R"("port":"COM3","device":{"path":"/dev/ttyUSB0",)"
            R"("by_id":"/dev/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0",)"
            R"("by_path":"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"},)"
            R"("package":"/srv/line/product.pkg","package_sha256":")" + std::string(64, 'a') + R"(",)"
            R"("package_signer":")" + std::string(64, 'c') + R"(","operator":"Иванов",)"
            R"("entry":1,"target_id":"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a0f","description":"Прошивка",)"
            R"("size":65536,"image_sha256":")" + std::string(64, 'b') + R"(",)"
            R"("serials":{"board":100017,"mac":78187493530},"revision":2,"blocks":256,)"
            R"("resends":3,"checked":true,"last_block_unconfirmed":false,"nothing_sent":false,"skipped":true,)"
            R"("result":"programmed","duration_ms":6123})");
}

// A record left at its defaults, with both optional device names reset: absent values are written
// as null rather than left out, the target id is 32 zeros, and the description is empty.
TEST(JsonLine, EntryThatNeverReachedTheBootloaderHasNoRevisionNorByIdName) {
  EntryRecord record;
  record.origin = SampleOrigin();
  record.origin.device.by_id.reset();
  record.origin.device.by_path.reset();
  record.time = kTime;
  record.result = Result::kTimeout;
  const auto json = nlohmann::json::parse(JsonLine(record));
  EXPECT_TRUE(json.at("revision").is_null());
  EXPECT_TRUE(json.at("device").at("by_id").is_null());
  EXPECT_TRUE(json.at("device").at("by_path").is_null());
  EXPECT_EQ(json.at("device").at("path"), "/dev/ttyUSB0");
  EXPECT_EQ(json.at("target_id"), std::string(32, '0'));
  EXPECT_EQ(json.at("description"), "");
  EXPECT_EQ(json.at("checked"), false);
  EXPECT_EQ(json.at("result"), "timeout");
}

// The head ends with duration_ms; station_count is appended after it only once it is set, and an
// empty serials map is still written as {}.
TEST(JsonLine, ProductRecordHasStationCountOnlyInStationMode) {
  ProductRecord record;
  record.origin = SampleOrigin();
  record.time = kTime;
  record.result = Result::kCheckFailed;
  record.entries_programmed = 1;
  record.duration_ms = 9000;
  const std::string head =
      R"({"record":"product","time":"2026-12-16T17:23:23.123Z","host":"rack-3","tool_version":"0.2.0",)"
      R"("port":"COM3","device":{"path":"/dev/ttyUSB0",)"
      R"("by_id":"/dev/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0",)"
            R"("by_path":"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"},)"
      R"("package":"/srv/line/product.pkg","package_sha256":")" + std::string(64, 'a') + R"(",)"
      R"("package_signer":")" + std::string(64, 'c') + R"(","operator":"Иванов",)"
      R"("result":"check-failed","entries_programmed":1,"serials":{},"duration_ms":9000)";
  EXPECT_EQ(JsonLine(record), head + "}");
  record.station_count = 17;
  EXPECT_EQ(JsonLine(record), head + R"(,"station_count":17})");
}

TEST(JsonLine, AnyTextStaysOneParsableLine) {
  // A port or path from the command line may hold any bytes: a quote, a line
  // end, or bytes that are no UTF-8 at all (here a lone Windows-1251 "П").
  ProductRecord record;
  record.origin = SampleOrigin();
  record.origin.port = "/dev/tty\"odd\"\nname";
  record.origin.package = "/srv/\xCF.pkg";
  record.origin.host = "стенд-1";
  // The quote and line end in the port must come out escaped, so the whole record stays on one
  // line.
  const std::string line = JsonLine(record);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json.at("port"), "/dev/tty\"odd\"\nname");
  EXPECT_EQ(json.at("package"), "/srv/\xEF\xBF\xBD.pkg");  // U+FFFD
  EXPECT_EQ(json.at("host"), "стенд-1");
  EXPECT_NE(line.find("стенд-1"), std::string::npos);  // written as UTF-8, not \u escapes
}

// Each of the eight results maps to its word; the two-word ones use a hyphen.
TEST(ResultText, EveryResultHasItsWord) {
  const std::pair<Result, const char*> cases[] = {
      {Result::kProgrammed, "programmed"}, {Result::kTimeout, "timeout"},
      {Result::kRefused, "refused"},       {Result::kCheckFailed, "check-failed"},
      {Result::kPortLost, "port-lost"},    {Result::kPortError, "port-error"},
      {Result::kCancelled, "cancelled"},   {Result::kLogError, "log-error"},
  };
  for (const auto& [result, text] : cases) EXPECT_EQ(ResultText(result), text);
}

// The millisecond is found by rounding down, toward earlier time, in every case.
TEST(UtcTimeText, MillisecondsCutAndCalendarEdges) {
  const struct {
    system_clock::time_point time;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {kTime, "2026-12-16T17:23:23.123Z"},
      // Just under the next second: cut, never rounded up into it.
      {sys_days{year{2026} / 12 / 31} + 23h + 59min + 59s + 999999us, "2026-12-31T23:59:59.999Z"},
      {sys_days{year{2024} / 2 / 29} + 7ms, "2024-02-29T00:00:00.007Z"},
      // Before 1970 (a clock set wrong): still the millisecond it lies in.
      {system_clock::time_point{} - 1us, "1969-12-31T23:59:59.999Z"},
  };
  // Worked edges: 23:59:59.999999 stays .999 in its own day and year rather than rolling over; on
  // a leap day 7 ms reads .007, padded to three digits; 1 us before the epoch lands at .999 of the
  // second before, not at .000 or a negative value.
  for (const auto& c : cases) EXPECT_EQ(UtcTimeText(c.time), c.text);
}

}  // namespace
}  // namespace pkgflash::runlog
