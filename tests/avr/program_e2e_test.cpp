// `pkgflash program` end to end: the tool against the reference bootloader on
// simulated parts.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/avr/avr_sim_process.h"

namespace pkgflash::tests::avr {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kTool = PKGFLASH_CLI;

bool ToolBuilt() { return std::filesystem::exists(kTool); }

struct Entry {
  std::string target;
  Bytes image;
};

// Writes the images and a package of them into `dir`; the package's path.
std::string MakePackage(const std::string& dir, const std::vector<Entry>& entries) {
  std::vector<std::string> arguments{"create", dir + "/product.pkg", "--description", "AVR test"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string path = dir + "/image" + std::to_string(i) + ".bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(entries[i].image.data()),
               static_cast<std::streamsize>(entries[i].image.size()));
    arguments.insert(arguments.end(), {"--entry", entries[i].target, "Image " + std::to_string(i), path});
  }
  return test::Run(kTool, arguments, seconds(10)).exit_status == 0 ? dir + "/product.pkg" : "";
}

void ExpectClean(const AvrSim& sim, const std::string& core) {
  const auto& r = sim.CoreReport(core);
  EXPECT_EQ(r["spm_while_busy"], 0) << core;
  EXPECT_EQ(r["boot_section_writes"], 0) << core;
  EXPECT_EQ(r["receive_overruns"], 0) << core;
  EXPECT_EQ(r["baud_mismatches"], 0) << core;
}

// The image from 0, erased from the end of its last block to the boot
// section, and the boot section as built.
void ExpectFlashHolds(const AvrSim& sim, const std::string& core, const Bytes& image,
                      const PartInfo& part) {
  const Bytes flash = sim.Flash(core);
  ASSERT_EQ(flash.size() > part.boot_start, true) << core;
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << core;
  const std::size_t end_of_blocks = (image.size() + 255) / 256 * 256;
  EXPECT_TRUE(std::all_of(flash.begin() + static_cast<long>(end_of_blocks),
                          flash.begin() + part.boot_start, [](std::uint8_t b) { return b == 0xFF; }))
      << core << ": written beyond its image";
  const Bytes boot = sim.BootSection(core);
  EXPECT_TRUE(std::equal(boot.begin(), boot.end(), flash.begin() + part.boot_start))
      << core << ": the boot section changed";
}

class ProgramAtBaud : public ::testing::TestWithParam<unsigned> {};

TEST_P(ProgramAtBaud, ProgramsEveryEntryIntoItsOwnController) {
  if (!ToolBuilt()) GTEST_SKIP() << "pkgflash is not built";
  const unsigned baud = GetParam();
  AvrSim sim;
  std::string error;
  ASSERT_TRUE(sim.Start("atmega328p", baud, {"CTRL-A", "CTRL-B"}, error)) << error;
  // Many pages each; the second ends inside a block.
  const std::vector<Entry> entries{{"CTRL-A", IdleApplication(3072, 1)},
                                   {"CTRL-B", IdleApplication(1500, 2)}};
  const std::string package = MakePackage(sim.dir(), entries);
  ASSERT_FALSE(package.empty());

  const auto run = test::Run(kTool, {"program", package, "--port", sim.port(), "--baud", std::to_string(baud)},
                             seconds(60));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.err.find("entry 1 checked"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("entry 2 checked"), std::string::npos) << run.err;
  // The tool's success rests on each entry's image check, which the
  // bootloader answers from its flash once the last write is done: the flash
  // is read as it is now. The check also set each controller's mark, so its
  // application starts once the line is quiet, and again after a reset.
  std::this_thread::sleep_for(milliseconds(1600));
  sim.Reset();
  std::this_thread::sleep_for(milliseconds(1600));
  ASSERT_TRUE(sim.Stop(error)) << error;
  for (const auto& e : entries) {
    ExpectFlashHolds(sim, e.target, e.image, Part("atmega328p"));
    ExpectClean(sim, e.target);
    EXPECT_EQ(sim.CoreReport(e.target)["application_starts"], 2) << e.target;
    EXPECT_EQ(sim.CoreReport(e.target)["crashes"], 0) << e.target;
  }
  EXPECT_EQ(sim.report()["line"]["collisions"], 0);
}

// 250000 has no Bxxx constant on Linux: the tool sets it with termios2, and
// the simulator reads it back so, or its bytes would miss the UART's rate.
INSTANTIATE_TEST_SUITE_P(Rates, ProgramAtBaud, ::testing::Values(38400u, 115200u, 250000u, 500000u));

// At 1000000 baud a character takes 160 cycles, less than one byte of the
// CRCs the bootloader folds in while a page is written: one that starts just
// before a frame may lose a byte at the frame's start, and the frame is sent
// again. The image still arrives whole and its check still decides.
TEST(Program, AtAMillionBaudTheImageArrivesWholeAndChecked) {
  if (!ToolBuilt()) GTEST_SKIP() << "pkgflash is not built";
  AvrSim sim;
  std::string error;
  ASSERT_TRUE(sim.Start("atmega328p", 1000000, {"CTRL-A"}, error)) << error;
  const Bytes image = IdleApplication(8 * 1024 + 100, 7);
  const std::string package = MakePackage(sim.dir(), {{"CTRL-A", image}});
  ASSERT_FALSE(package.empty());

  const auto run =
      test::Run(kTool, {"program", package, "--port", sim.port(), "--baud", "1000000"}, seconds(60));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.err.find("entry 1 checked"), std::string::npos) << run.err;
  std::this_thread::sleep_for(milliseconds(1600));
  ASSERT_TRUE(sim.Stop(error)) << error;
  ExpectFlashHolds(sim, "CTRL-A", image, Part("atmega328p"));
  const auto& r = sim.CoreReport("CTRL-A");
  EXPECT_EQ(r["spm_while_busy"], 0);
  EXPECT_EQ(r["boot_section_writes"], 0);
  EXPECT_EQ(r["baud_mismatches"], 0);
  EXPECT_EQ(r["application_starts"], 1);
}

// The first block beyond the application section is refused; the tool ends
// the run on the refusal (status 5) and leaves the controller in its
// bootloader.
TEST(Program, ImageLargerThanTheApplicationSectionIsRefused) {
  if (!ToolBuilt()) GTEST_SKIP() << "pkgflash is not built";
  const PartInfo part = Part("atmega328p");
  AvrSim sim;
  std::string error;
  ASSERT_TRUE(sim.Start(part.mcu, 115200, {"CTRL-A"}, error)) << error;
  const Bytes image = IdleApplication(part.boot_start + 300, 3);
  const std::string package = MakePackage(sim.dir(), {{"CTRL-A", image}});
  ASSERT_FALSE(package.empty());

  const auto run =
      test::Run(kTool, {"program", package, "--port", sim.port(), "--baud", "115200"}, seconds(60));
  EXPECT_EQ(run.exit_status, 5) << run.err;
  std::this_thread::sleep_for(milliseconds(1600));
  ASSERT_TRUE(sim.Stop(error)) << error;
  const Bytes fitting(image.begin(), image.begin() + part.boot_start);
  ExpectFlashHolds(sim, "CTRL-A", fitting, part);
  ExpectClean(sim, "CTRL-A");
  EXPECT_EQ(sim.CoreReport("CTRL-A")["application_starts"], 0) << "a refused image was started";
}

TEST(Program, ProbesForAnAbsentControllerUntilInterrupted) {
  if (!ToolBuilt()) GTEST_SKIP() << "pkgflash is not built";
  AvrSim sim;
  std::string error;
  ASSERT_TRUE(sim.Start("atmega328p", 115200, {"CTRL-A", "CTRL-B"}, error)) << error;
  const std::string package = MakePackage(sim.dir(), {{"NOBODY", IdleApplication(512, 4)}});
  ASSERT_FALSE(package.empty());

  test::ChildProcess tool(kTool, {"program", package, "--port", sim.port(), "--baud", "115200"});
  EXPECT_FALSE(tool.Wait(milliseconds(1500))) << "the tool gave up by itself";
  tool.Signal(SIGINT);
  ASSERT_TRUE(tool.Wait(seconds(5)));
  EXPECT_EQ(tool.exit_status(), 130);
  ASSERT_TRUE(sim.Stop(error)) << error;
  EXPECT_GE(sim.report()["line"]["bytes_from_tool"], 10 * 30) << "too few probes";
  EXPECT_EQ(sim.report()["line"]["bytes_to_tool"], 0) << "a controller answered another's id";
}

}  // namespace
}  // namespace pkgflash::tests::avr
