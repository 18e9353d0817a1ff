// `pkgflash program` against a line that misbehaves: the product unplugged
// during a run or before it, and a line full of random bytes. The command runs
// as a process of its own over a real pseudo-terminal, so its CPU time and
// memory are its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulated_product.h"
#include "tests/package/package_bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/process_resources.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;
using sim::ReceivedEvent;

constexpr const char* kTimedOutErr = "\npkgflash: time-out: controller ";

sim::TargetId Target(std::uint8_t id) {
  sim::TargetId target;
  target.fill(id);
  return target;
}

Bytes Image(std::uint32_t size, std::uint8_t first) {
  Bytes image(size);
  for (std::uint32_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(first + i);
  return image;
}

std::size_t Count(const std::vector<ReceivedEvent>& events, ReceivedEvent::Kind kind) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [kind](const ReceivedEvent& e) { return e.kind == kind; }));
}

class CliLineFaults : public ::testing::Test {
 protected:
  // A product of two controllers with images of `size` bytes, and its package.
  std::string WritePackage(std::uint32_t size) {
    PackageBytes package;
    package.Header("line faults", 2).Entry(1, "one", size, 5).Entry(2, "two", size, 9);
    return scratch_.Write("product.pkg", package.bytes).string();
  }
  std::unique_ptr<sim::SimulatedProduct> StartProduct(const sim::FaultOptions& faults) {
    auto product = std::make_unique<sim::SimulatedProduct>(
        std::vector<sim::TargetId>{Target(1), Target(2)}, faults);
    std::string error;
    EXPECT_TRUE(product->Start(&error)) << error;
    return product;
  }
  static ChildProcess Program(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{"program"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return ChildProcess(PKGFLASH_EXECUTABLE, words);
  }

  ScratchDir scratch_;
};

// The product is unplugged (its end of the pseudo-terminal closed) while the
// tool transfers, or while it probes: the command ends at once with exit
// status 6, the port's name and the system's reason, never in a time-out.
struct Unplug {
  const char* name;
  sim::FaultOptions faults;
  ReceivedEvent::Kind unplug_after;  // three of these
};

void PrintTo(const Unplug& c, std::ostream* out) { *out << c.name; }

class CliUnplugged : public CliLineFaults, public ::testing::WithParamInterface<Unplug> {};

TEST_P(CliUnplugged, EndsAtOnceWithThePortLost) {
  const Unplug& c = GetParam();
  const std::string package = WritePackage(64 * 1024);  // longer than the test takes to unplug
  auto product = StartProduct(c.faults);
  const std::string port = product->port_path();
  ChildProcess run = Program({package, "--port", port});
  ASSERT_TRUE(product->WaitUntil([&](const auto& events) { return Count(events, c.unplug_after) >= 3; }, 10s));
  product->HangUp();
  const auto unplugged = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.Wait(30s)) << "no end after the line was hung up";
  EXPECT_LT(std::chrono::steady_clock::now() - unplugged, 1500ms);

  EXPECT_EQ(run.exit_status(), 6) << run.err();
  const std::string lost = "pkgflash: port " + port + " lost: ";
  EXPECT_NE(run.err().find(lost), std::string::npos) << run.err();
  EXPECT_EQ(run.err().find(lost), run.err().rfind(lost)) << "told once:\n" << run.err();
  EXPECT_EQ(run.err().find("Таймаут"), std::string::npos) << run.err();
  EXPECT_EQ(run.err().find("time-out"), std::string::npos) << run.err();
  EXPECT_TRUE(run.out().empty()) << run.out();
}

INSTANTIATE_TEST_SUITE_P(
    DuringARun, CliUnplugged,
    ::testing::Values(Unplug{"while_transferring", {}, ReceivedEvent::Kind::kWriteBlock},
                      Unplug{"while_probing", sim::FaultOptions{.silent = true}, ReceivedEvent::Kind::kProbe}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(CliLineFaults, ProductUnpluggedBeforeTheStartFailsAtStage0) {
  const std::string package = WritePackage(256);
  auto product = StartProduct({});
  const std::string port = product->port_path();
  product->HangUp();
  ChildProcess run = Program({package, "--port", port});
  ASSERT_TRUE(run.Wait(10s));
  EXPECT_EQ(run.exit_status(), 4);
  EXPECT_EQ(run.err().rfind("pkgflash: open " + port + ": ", 0), 0u) << run.err();
  EXPECT_TRUE(run.out().empty());
}

// Random bytes arrive at full rate the whole time, the replies among them: the
// run ends one of the two clean ways, and the command's memory stays where it
// was once the run got going.
TEST_F(CliLineFaults, GarbageAtFullRateEndsCleanlyWithFlatMemory) {
  constexpr std::uint32_t kSize = 128 * 1024;
  const std::string package = WritePackage(kSize);
  auto product = StartProduct(sim::FaultOptions{.garbage = true, .seed = 7});
  ChildProcess run = Program({package, "--port", product->port_path()});
  ASSERT_TRUE(product->WaitUntil([](const auto& events) { return !events.empty(); }, 10s));
  // The run probes at once and sends each block as soon as it may: its image
  // is large and its memory first read early, so that it is still going.
  std::this_thread::sleep_for(20ms);
  const long settled = run.ResidentKib();
  long highest = settled;
  const auto limit = std::chrono::steady_clock::now() + 120s;
  while (!run.Wait(100ms) && std::chrono::steady_clock::now() < limit) {
    highest = std::max(highest, run.ResidentKib());
  }
  ASSERT_TRUE(run.Wait(0ms)) << "no end within 120 s";

  const std::string err = run.err();
  if (run.exit_status() == 0) {
    EXPECT_TRUE(product->FlashHoldsImage(Target(1), Image(kSize, 5)));
    EXPECT_TRUE(product->FlashHoldsImage(Target(2), Image(kSize, 9)));
    EXPECT_EQ(run.out(), "programmed: 2 of 2 entries\n");
  } else {
    EXPECT_EQ(run.exit_status(), 1) << err;
    EXPECT_NE(err.find(kTimedOutErr), std::string::npos) << err;
  }
  EXPECT_GE(Count(product->Events(), ReceivedEvent::Kind::kProbe), 1u);
  EXPECT_GT(settled, 0);
  if (kResidentMemoryIsMeaningful) {
    EXPECT_LT(highest - settled, 2048) << "resident memory grew from " << settled << " KiB to " << highest
                                     << " KiB";
  }
  std::printf("garbage run: exit %d, resident %ld KiB settled, %ld KiB highest\n", run.exit_status(), settled,
              highest);
}

}  // namespace
}  // namespace pkgflash::test
