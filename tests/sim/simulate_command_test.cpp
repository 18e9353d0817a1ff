// `pkgflash simulate` as a user runs it: a process that prints its port,
// serves it, and dumps the flash when told to stop.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/boot_client.h"
#include "tests/support/child_process.h"

namespace {

using boot_client::Bytes;
using boot_client::Id;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// `pkgflash simulate` with `args`; its stdout is read line by line.
class SimulateProcess {
 public:
  // Each FirstLine call reads the next line from the piped stdout, which is how the
  // several-products test collects three port paths from one process.
  explicit SimulateProcess(std::vector<std::string> args) {
    // The subcommand goes first, so callers pass only its options.
    args.insert(args.begin(), "simulate");
    // The child is built here rather than in an initializer list because args must be prefixed
    // first, which is why child_ is an optional.
    child_.emplace(PKGFLASH_EXE, args, pkgflash::test::ChildOutput{.stdout_pipe = true});
  }

  // The first line the process prints, or "" when none comes in time.
  std::string FirstLine() { return child_->ReadLine(5s).value_or(""); }

  // Sends `signal` (0: none) and returns the exit status, -1 when the process
  // did not end normally.
  int End(int signal) {
    // A signal of 0 sends nothing and just waits for the process to end by itself, as after a
    // hang-up or when its arguments are refused.
    if (signal != 0) child_->Signal(signal);
    // Waits at most 5 s, and both a timeout and a death by signal give -1. A test expecting 0
    // after SIGTERM therefore also checks that the process caught the signal and exited normally.
    return child_->Wait(5s) && child_->exited() ? child_->exit_status() : -1;
  }

 private:
  std::optional<pkgflash::test::ChildProcess> child_;
};

// A missing file reads as empty just like an empty file, which is why the first test also checks
// fs::exists.
Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class SimulateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps concurrent test processes apart, and remove_all clears anything left by an
    // earlier run with the same pid.
    dir_ = fs::temp_directory_path() / ("pkgflash-simulate-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SimulateCommand, ServesItsTargetsAndDumpsTheirFlashOnSigterm) {
  // One target is given on the command line by name and the other as 32 hex digits.
  const Id motor{'M', 'O', 'T', 'O', 'R'};
  const Id panel{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const fs::path link = dir_ / "port";
  const fs::path dump = dir_ / "dump";
  // Revision 1 takes a block without a probe first.
  SimulateProcess sim({"--target", "MOTOR", "--target", "00112233445566778899AABBCCDDEEFF",
                       "--link", link.string(), "--dump", dump.string(), "--revision", "1"});
  // The first printed line is the port path, and the --link symlink must point at it.
  const std::string path = sim.FirstLine();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::read_symlink(link), path);

  {
    boot_client::PortClient port(link.string());
    ASSERT_TRUE(port.ok());
    boot_client::Reader reader;
    ASSERT_TRUE(port.Send(boot_client::Frame(boot_client::ProbePacket(motor))));
    // The reader's packet count accumulates, so the next Await waits for a total of 2.
    ASSERT_TRUE(port.Await(reader, 1, 2s));
    EXPECT_TRUE(boot_client::Valid(reader.packets[0]));
    EXPECT_EQ(boot_client::Get16(reader.packets[0], 24), 0x8000);
    // Block 1 goes to the panel without a probe for it or a block 0 first, which revision 1
    // accepts.
    ASSERT_TRUE(port.Send(boot_client::Frame(boot_client::WriteBlockPacket(panel, 1, Bytes(256, 0x1B)))));
    ASSERT_TRUE(port.Await(reader, 2, 2s));
    EXPECT_EQ(boot_client::Get16(reader.packets[1], 24), 0x8003);
  }

  EXPECT_EQ(sim.End(SIGTERM), 0);
  // The motor was only probed, so its dump file is written but holds no bytes.
  EXPECT_TRUE(ReadFile(dump / "4d4f544f520000000000000000000000.bin").empty());
  EXPECT_TRUE(fs::exists(dump / "4d4f544f520000000000000000000000.bin"));
  // Block 0 was never written and reads erased, so the panel dump is 512 bytes with the written
  // block at offset 256.
  Bytes expected(256, 0xFF);
  expected.insert(expected.end(), 256, 0x1B);
  EXPECT_EQ(ReadFile(dump / "00112233445566778899aabbccddeeff.bin"), expected);
  // symlink_status tests the link itself, so a dangling link left behind would still fail this.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(SimulateCommand, SpeaksRevision2ByDefaultAndTakesItsFaultOptions) {
  const Id motor{'M'};
  SimulateProcess sim({"--target", "M", "--refuse-block", "0", "--slow-block", "3", "--slow-block-ms", "800",
                       "--wrong-byte-at", "10", "--hang-up-after-probes", "5"});
  const std::string path = sim.FirstLine();
  ASSERT_FALSE(path.empty());
  {
    boot_client::PortClient port(path);
    ASSERT_TRUE(port.ok());
    boot_client::Reader reader;
    ASSERT_TRUE(port.Send(boot_client::Frame(boot_client::ProbePacket(motor))));
    ASSERT_TRUE(port.Await(reader, 1, 2s));
    // With the 32-bit image check by default: "BLK2", then capability bit 0.
    ASSERT_EQ(reader.packets[0].size(), 32u);
    EXPECT_EQ(std::string(reader.packets[0].begin() + 26, reader.packets[0].begin() + 30), "BLK2");
    EXPECT_EQ(boot_client::Get16(reader.packets[0], 30), 0x0001);
    ASSERT_TRUE(port.Send(boot_client::Frame(boot_client::WriteBlockPacket(motor, 0, Bytes(256, 1)))));
    ASSERT_TRUE(port.Await(reader, 2, 2s));
    // The other fault options only have to be accepted, because the run never reaches block 3 or a
    // fifth probe.
    EXPECT_EQ(boot_client::Get16(reader.packets[1], 24), 0xC003);  // --refuse-block 0
  }
  EXPECT_EQ(sim.End(SIGTERM), 0);
}

TEST_F(SimulateCommand, EndsByItselfWhenItHangsUpTheLine) {
  const Id motor{'M'};
  // The dump goes straight into the test directory, with no subdirectory.
  SimulateProcess sim({"--target", "M", "--hang-up-after-acks", "1", "--dump", dir_.string()});
  const std::string path = sim.FirstLine();
  ASSERT_FALSE(path.empty());
  boot_client::PortClient port(path);
  ASSERT_TRUE(port.ok());
  boot_client::Reader reader;
  ASSERT_TRUE(port.Send(boot_client::Frame(boot_client::WriteBlockPacket(motor, 0, Bytes(256, 5)))));
  ASSERT_TRUE(port.Await(reader, 1, 2s));
  // Nothing is signalled. After acknowledging one block the process hangs up and must exit by
  // itself with status 0, having written its dump.
  EXPECT_EQ(sim.End(0), 0);
  EXPECT_EQ(ReadFile(dir_ / "4d000000000000000000000000000000.bin"), Bytes(256, 5));
}

// Several products from one process: a port, a link and a dump each, and the
// faults on the one product named.
TEST_F(SimulateCommand, ServesSeveralProductsWithTheFaultsOnOneOfThem) {
  const Id motor{'M'};
  const fs::path base = dir_ / "port";
  const fs::path dump = dir_ / "dump";
  SimulateProcess sim({"--target", "M", "--products", "3", "--faulty-product", "2", "--refuse-block", "0",
                       "--link", base.string(), "--dump", dump.string()});
  std::vector<std::string> paths;
  // The test relies on the k-th printed line being the port of product k+1.
  for (int k = 0; k < 3; ++k) paths.push_back(sim.FirstLine());
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k + 1);
    ASSERT_FALSE(paths[k].empty());
    // Each product's link is the --link path with a "-" and its 1-based number appended.
    const fs::path link = base.string() + "-" + std::to_string(k + 1);
    EXPECT_EQ(fs::read_symlink(link), paths[k]);
    boot_client::PortClient port(link.string());
    ASSERT_TRUE(port.ok());
    boot_client::Reader reader;
    ASSERT_TRUE(port.Send(boot_client::Frame(boot_client::ProbePacket(motor))));
    ASSERT_TRUE(port.Await(reader, 1, 2s));
    ASSERT_TRUE(port.Send(boot_client::Frame(boot_client::WriteBlockPacket(motor, 0, Bytes(256, static_cast<std::uint8_t>(0x40 + k))))));
    ASSERT_TRUE(port.Await(reader, 2, 2s));
    // k == 1 is product 2, the faulty one, whose block 0 is refused.
    EXPECT_EQ(boot_client::Get16(reader.packets[1], 24), k == 1 ? 0xC003 : 0x8003);
  }
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_EQ(sim.End(SIGTERM), 0);
  const std::string flash = "4d000000000000000000000000000000.bin";
  EXPECT_EQ(ReadFile(dump / "product-1" / flash), Bytes(256, 0x40));
  EXPECT_TRUE(ReadFile(dump / "product-2" / flash).empty());  // refused, not stored
  EXPECT_EQ(ReadFile(dump / "product-3" / flash), Bytes(256, 0x42));
  // Only the first product's link is checked for removal.
  EXPECT_FALSE(fs::exists(fs::symlink_status(base.string() + "-1")));
}

TEST_F(SimulateCommand, RefusesWhatIsNotATargetId) {
  // The three bad ids are: one containing a tab, one of 17 characters, and one of 33 hex-like
  // characters ending in a non-hex letter.
  for (const char* bad : {"tab\there", "ABCDEFGHIJKLMNOPQ", "0011223344556677889900aabbccddeeg"}) {
    SCOPED_TRACE(bad);
    SimulateProcess sim({"--target", bad});
    // No port line is printed, and exit status 2 marks the refused arguments.
    EXPECT_EQ(sim.FirstLine(), "");
    EXPECT_EQ(sim.End(0), 2);
  }
  // The same target given twice, once by name and once in hex, is refused.
  SimulateProcess twice({"--target", "A", "--target", "41000000000000000000000000000000"});
  EXPECT_EQ(twice.End(0), 2);
  // --baud on its own is refused as well.
  SimulateProcess baud_alone({"--target", "A", "--baud", "9600"});
  EXPECT_EQ(baud_alone.End(0), 2);
}

}  // namespace
