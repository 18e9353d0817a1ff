// `pkgflash program` with several --port options: several simulated products
// on real pseudo-terminals, programmed at once by one process.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "sim/simulated_product.h"
#include "tests/cli/child_process.h"
#include "tests/package/package_bytes.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;
using sim::ReceivedEvent;

constexpr std::uint32_t kImageSize = 3000;

sim::TargetId Target() {
  sim::TargetId t;
  t.fill(0x11);
  return t;
}

Bytes Image() {
  Bytes b(kImageSize);
  for (std::uint32_t i = 0; i < kImageSize; ++i) b[i] = static_cast<std::uint8_t>(5 + i);
  return b;
}

class SeveralProducts : public ::testing::Test {
 protected:
  std::string WritePackage() {
    PackageBytes package;
    package.Header("demo", 1);
    package.Entry(0x11, "ctrl", kImageSize, 5);
    return scratch_.Write("product.pkg", package.bytes).string();
  }
  sim::SimulatedProduct& Start(const sim::FaultOptions& faults = {}) {
    products_.push_back(std::make_unique<sim::SimulatedProduct>(std::vector<sim::TargetId>{Target()}, faults));
    std::string error;
    if (!products_.back()->Start(&error)) ADD_FAILURE() << "the simulated product did not start: " << error;
    return *products_.back();
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ScratchDir scratch_;
  std::vector<std::unique_ptr<sim::SimulatedProduct>> products_;
};

// One product programs, one never answers (its --wait runs out), one refuses
// a block, and a port that does not exist is reported: the others run on,
// and the exit status is that of the first port given that was not
// programmed.
TEST_F(SeveralProducts, EachPortEndsOnItsOwnAndTheFirstFailureInOrderGivesTheStatus) {
  const std::string package = WritePackage();
  sim::SimulatedProduct& good = Start();
  sim::SimulatedProduct& silent = Start(sim::FaultOptions{.silent = true});
  sim::SimulatedProduct& refusing = Start(sim::FaultOptions{.refuse_block = 2});
  const std::string missing = (scratch_.path() / "no-such-port").string();
  ChildProcess run(kPkgflash, {"program", package, "--port", good.port_path(), "--port", refusing.port_path(), "--port",
                    silent.port_path(), "--port", missing, "--wait", "1.5", "--baud", "115200"});
  ASSERT_TRUE(run.Wait(60s));
  // The refusing port comes before the silent one on the command line.
  EXPECT_EQ(run.exit_status(), 5) << run.err();

  const std::vector<std::string> table = Lines(run.out());
  ASSERT_EQ(table.size(), 5u) << run.out();
  EXPECT_EQ(table[0].rfind("port", 0), 0u);
  const struct {
    std::string port, result, bytes;
  } rows[] = {{good.port_path(), "programmed", "3000"},
              {refusing.port_path(), "refused", "512"},
              {silent.port_path(), "timeout", "0"},
              {missing, "port-error", "0"}};
  for (std::size_t i = 0; i < 4; ++i) {
    std::istringstream row(table[i + 1]);
    std::string port, result, time, bytes;
    row >> port >> result >> time >> bytes;
    EXPECT_EQ(port, rows[i].port) << table[i + 1];
    EXPECT_EQ(result, rows[i].result) << table[i + 1];
    EXPECT_EQ(bytes, rows[i].bytes) << table[i + 1];
  }

  // Plain lines, each prefixed with its port.
  const std::string err = run.err();
  EXPECT_EQ(err.find('\r'), std::string::npos);
  for (const std::string& line :
       {good.port_path() + ": Загрузка удачно завершена !\n", good.port_path() + ":   entry 1 checked\n",
        refusing.port_path() + ": Контроллер отказался принять прошивку !\n",
        silent.port_path() + ": Таймаут во время загрузки !\n" + silent.port_path() +
            ":   stopped at entry 1 of 1: 0 of 3000 B acknowledged, 0 entries done\n" + silent.port_path() +
            ": pkgflash: time-out: controller \"ctrl\" (" + std::string(32, '1') +
            ") did not answer the bootloader probe in ",
        missing + ": Невозможно открыть порт " + missing + " (stage 0) !!!\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << " missing from:\n" << err;
  }
  for (const std::string& line : Lines(err)) {
    const bool prefixed = line.rfind(good.port_path() + ": ", 0) == 0 || line.rfind(refusing.port_path() + ": ", 0) == 0 ||
                          line.rfind(silent.port_path() + ": ", 0) == 0 || line.rfind(missing + ": ", 0) == 0 ||
                          line.rfind("pkgflash: ", 0) == 0 || line.rfind("  ", 0) == 0;
    EXPECT_TRUE(prefixed) << line;
  }

  good.Stop();
  refusing.Stop();
  EXPECT_TRUE(good.FlashHoldsImage(Target(), Image()));
  EXPECT_FALSE(refusing.FlashHoldsImage(Target(), Image()));
  EXPECT_TRUE(silent.Flash(Target()).empty());
}

TEST_F(SeveralProducts, EveryProductProgrammedExitsZero) {
  const std::string package = WritePackage();
  sim::SimulatedProduct& a = Start();
  sim::SimulatedProduct& b = Start(sim::FaultOptions{.revision = 1});
  ChildProcess run(kPkgflash, {"program", package, "--port", a.port_path(), "--port", b.port_path(), "--wait", "5"});
  ASSERT_TRUE(run.Wait(60s));
  EXPECT_EQ(run.exit_status(), 0) << run.err();
  a.Stop();
  b.Stop();
  EXPECT_TRUE(a.FlashHoldsImage(Target(), Image()));
  EXPECT_TRUE(b.FlashHoldsImage(Target(), Image()));
}

// A symbolic link and the path it leads to are one device: refused before
// anything is opened or sent.
TEST_F(SeveralProducts, TwoNamesForOneDeviceAreRefusedBeforeAnythingStarts) {
  const std::string package = WritePackage();
  sim::SimulatedProduct& product = Start();
  sim::SimulatedProduct& other = Start();
  const std::filesystem::path link = scratch_.path() / "port-link";
  std::filesystem::create_symlink(product.port_path(), link);
  const ProcessResult result = RunPkgflash(
      {"program", package, "--port", product.port_path(), "--port", other.port_path(), "--port", link.string()});
  EXPECT_EQ(result.exit_status, 2) << result.err;
  EXPECT_NE(result.err.find("name the same device"), std::string::npos) << result.err;
  EXPECT_TRUE(result.out.empty()) << result.out;
  std::this_thread::sleep_for(300ms);  // a probe would have gone out after 100 ms
  EXPECT_TRUE(product.Events().empty());
  EXPECT_TRUE(other.Events().empty());
}

}  // namespace
}  // namespace pkgflash::test
