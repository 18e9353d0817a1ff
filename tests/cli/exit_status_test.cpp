// Every command's failures, each with its exit status and its one message on
// stderr: the table that the README and the man page give.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/simulated_product.h"
#include "tests/cli/child_process.h"
#include "tests/package/package_bytes.h"

namespace pkgflash::test {
namespace {

// One failure case: its name for SCOPED_TRACE, the command line, the expected exit status, and the
// exact text of all stderr.
struct Case {
  const char* name;
  std::vector<std::string> arguments;
  int status;
  std::string err;  // all of stderr
};

// The members are initialised in declaration order, so dir must stay first: every later member
// writes into it or builds a path inside it.
class ExitStatus : public ::testing::Test {
 protected:
  ScratchDir dir;
  // A valid package with one entry for target 0x11 and an image of 3000 B, the size the run
  // messages below report.
  const std::string good = dir.Write("good.pkg", PackageBytes{}.Header("demo", 1).Entry(0x11, "ctrl", 3000, 1).bytes)
                               .string();
  // Two bytes, shorter than the magic, which the expected message places at bytes 0 to 15, so
  // reading stops at byte 2.
  const std::string cut = dir.Write("cut.pkg", Bytes{'P', 'K'}).string();
  // Only a path inside dir; the file is never written.
  const std::string missing = (dir.path() / "none.pkg").string();
  // The length 3 is given explicitly, so all three bytes go into the image.
  const std::string image = dir.Write("cpu.bin", std::string("\x01\x02\x03", 3)).string();
  const std::string empty_image = dir.Write("empty.bin", std::string()).string();
  const std::string out = (dir.path() / "out.pkg").string();
  const std::string missing_log = (dir.path() / "none.jsonl").string();
  const std::string empty_log = dir.Write("empty.jsonl", std::string()).string();
  // The folder does not exist, so the CSV file cannot be created and report ends in 1.
  const std::string unwritable_csv = (dir.path() / "no-such-folder" / "products.csv").string();
};

TEST_F(ExitStatus, FailuresBeforeAnyRunEndInTheirStatusWithOneMessage) {
  // Used only where the command fails before opening a port. "program: package" ends in 3, not the
  // port failure's 4, so the package is read before the port.
  const std::string no_port = "/dev/pkgflash-no-such-port";
  // The target text "t" shows as 74 followed by 30 zeros: the byte of the character 't', padded to
  // 16 bytes. usb:403:6001 is a usage error because 403 has three digits, not four.
  const Case cases[] = {
      {"unknown command", {"flash"}, 2,
       "pkgflash: unknown command flash; the commands are info, create, program, station, simulate, ports, report, "
       "key, sign, verify, serials, doctor (pkgflash --help)\n"},
      {"info: file missing", {"info", missing}, 3, "pkgflash: " + missing + ": no such file\n"},
      {"info: bad file", {"info", cut}, 3,
       "pkgflash: " + cut +
           ": at byte 2: the file ends inside the magic, which runs from byte 0 to byte 15\n"},
      {"create: usage", {"create", out, "--entry", "t", "d", image}, 2,
       "pkgflash create: --description is missing\nRun with --help for more information.\n"},
      {"create: argument", {"create", out, "--description", "x", "--entry", "", "d", image}, 2,
       "pkgflash create: --entry #1 TARGET: target id is empty: give 32 hex digits or a text of 1 to 16 "
       "characters\n"},
      {"create: image", {"create", out, "--description", "x", "--entry", "t", "d", empty_image}, 3,
       "pkgflash: " + empty_image + ": image is empty\n"},
      {"program: rate", {"program", good, "--port", no_port, "--baud", "38400.0"}, 2,
       "pkgflash program: --baud \"38400.0\" is not a supported rate; the rates are 1200, 2400, 4800, 9600, "
       "19200, 38400, 57600, 115200, 230400, 250000, 460800, 500000, 921600, 1000000\n"},
      {"program: empty port", {"program", good, "--port", ""}, 2, "pkgflash program: --port is empty\n"},
      {"program: usb name", {"program", good, "--port", "usb:403:6001"}, 2,
       "pkgflash program: --port usb:403:6001: expected usb:VID:PID or usb:VID:PID:SERIAL, VID and PID of 4 "
       "hex digits\n"},
      {"program: package", {"program", cut, "--port", no_port}, 3,
       "pkgflash: " + cut +
           ": at byte 2: the file ends inside the magic, which runs from byte 0 to byte 15\n"},
      {"program: serial without store", {"program", good, "--port", no_port, "--serial", "sn:1:0:u32le"}, 2,
       "pkgflash program: --serial needs --store: the serial numbers come from a store's pools\n"},
      {"program: serial field", {"program", good, "--port", no_port, "--store", "sqlite:x", "--serial", "sn:1:0:u24le"},
       2,
       "pkgflash program: --serial sn:1:0:u24le: unknown format \"u24le\" (give u16le, u16be, u32le, u32be, u64le, "
       "u64be, dec:W or hex:W)\n"},
      {"program: serial entry", {"program", good, "--port", no_port, "--store", "sqlite:x", "--serial", "sn:2:0:u32le"},
       2, "pkgflash program: --serial sn:2:0:u32le: the package has no entry 2 (it holds 1)\n"},
      {"station: serial without store", {"station", good, "--port", no_port, "--serial", "sn:1:0:u32le"}, 2,
       "pkgflash station: --serial needs --store: the serial numbers come from a store's pools\n"},
      {"simulate: usage", {"simulate", "--target", "t", "--target", "t"}, 2,
       "pkgflash simulate: target 74000000000000000000000000000000 is given twice\n"},
      {"report: log missing", {"report", missing_log}, 3,
       "pkgflash: " + missing_log + ": cannot open the run log: No such file or directory\n"},
      {"report: usage", {"report", empty_log, "--since", "2026-13-01"}, 2,
       "pkgflash report: 2026-13-01: --since takes a UTC date or time such as 2026-12-16 or 2026-12-16T08:00\n"},
      {"report: CSV file", {"report", empty_log, "--csv", unwritable_csv}, 1,
       "pkgflash: " + unwritable_csv + ": cannot create the CSV file: No such file or directory\n"},
      {"report: logs and store", {"report", empty_log, "--store", "sqlite:" + empty_log}, 2,
       "pkgflash report: give run log files or --store, not both\n"},
      {"report: nothing to read", {"report", "--json"}, 2,
       "pkgflash report: give the run log files to read, or --store STORE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = RunPkgflash(c.arguments);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.err, c.err);
    // Failures before any run print nothing on stdout.
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(ExitStatus, PortFailuresEndInFourWithTheReasonAndAHint) {
  // No such device: the system's reason, then what exists.
  const ProcessResult absent = RunPkgflash({"program", good, "--port", "/dev/pkgflash-no-such-port"});
  EXPECT_EQ(absent.exit_status, 4);
  // rfind(text, 0) == 0 tests that stderr starts with the system's reason and then the hint; more
  // text may follow.
  EXPECT_EQ(absent.err.rfind("pkgflash: open /dev/pkgflash-no-such-port: No such file or directory\n"
                             "pkgflash: hint: there is no /dev/pkgflash-no-such-port",
                             0),
            0u)
      << absent.err;
  // A usb: name no port has is a port failure, not a usage error.
  const ProcessResult unmatched = RunPkgflash({"program", good, "--port", "usb:1234:5678"});
  EXPECT_EQ(unmatched.exit_status, 4);
  EXPECT_EQ(unmatched.err.rfind("pkgflash: --port usb:1234:5678: no serial port has these USB ids", 0), 0u)
      << unmatched.err;
  // No second "pkgflash: " after the start, so exactly one message is printed.
  EXPECT_EQ(unmatched.err.find("pkgflash: ", 1), std::string::npos) << unmatched.err;
}

TEST_F(ExitStatus, RunEndsEndInTheirStatus) {
  // end must occur exactly once in stderr, and then must follow it directly; an empty then always
  // matches.
  struct RunCase {
    const char* name;
    sim::FaultOptions faults;
    std::vector<std::uint8_t> controllers;
    std::vector<std::string> extra;
    int status;
    std::string end;   // the message that tells how the run ended
    std::string then;  // what follows it on stderr, if anything is asked
  };
  // The controller's name as run messages give it: the entry name, then the id of 0x11 as 32 '1'
  // digits.
  const std::string controller = "controller \"ctrl\" (" + std::string(32, '1') + ")";
  // The first case offers target 0x22 for an entry that targets 0x11, so nothing answers within
  // --wait 0.3. Only "in 0." is matched, so the exact printing of the wait does not matter. A
  // refuse_block of 1 shows as block 2 of the entry's 12 blocks.
  const RunCase cases[] = {
      {"no controller answers", {}, {0x22}, {"--wait", "0.3"}, 1,
       "  stopped at entry 1 of 1: 0 of 3000 B acknowledged, 0 entries done\n",
       "pkgflash: time-out: " + controller + " did not answer the bootloader probe in 0."},
      {"a block never acknowledged", sim::FaultOptions{.never_acknowledge = true}, {0x11}, {}, 1,
       "  stopped at entry 1 of 1: 0 of 3000 B acknowledged, 0 entries done\n",
       "pkgflash: time-out: " + controller + " did not acknowledge block 1 of 12 after 5 sends\n"},
      {"refused block", sim::FaultOptions{.refuse_block = 1}, {0x11}, {}, 5,
       "pkgflash: refused: " + controller + " refused block 2 of 12 of entry 1 of 1: ", {}},
      {"line hangs up", sim::FaultOptions{.hang_up_after_acks = 1}, {0x11}, {}, 6, " lost: ", {}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<sim::TargetId> targets;
    for (const std::uint8_t id : c.controllers) {
      sim::TargetId target;
      target.fill(id);
      targets.push_back(target);
    }
    // A fresh product for each case, so one case's faults never reach the next.
    sim::SimulatedProduct product(targets, c.faults);
    std::string error;
    ASSERT_TRUE(product.Start(&error)) << error;
    std::vector<std::string> arguments = {"program", good, "--port", product.port_path()};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    const ProcessResult result = RunPkgflash(arguments);
    EXPECT_EQ(result.exit_status, c.status) << result.err;
    // Told once: the command's outcome adds no second report to the run's own.
    const std::size_t at = result.err.find(c.end);
    ASSERT_NE(at, std::string::npos) << result.err;
    // The first and last occurrences of end must be the same, so the outcome is told only once.
    EXPECT_EQ(result.err.rfind(c.end), at) << result.err;
    // compare returns 0 only if then's text starts right where end finishes.
    EXPECT_EQ(result.err.compare(at + c.end.size(), c.then.size(), c.then), 0) << result.err;
  }
}

}  // namespace
}  // namespace pkgflash::test
