// How soon a run sends what follows a wait: the window's timings, and at once
// for the front ends without a message loop.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/boot_words.h"
#include "tests/run/run_fixture.h"

namespace pkgflash::run::testing {
namespace {

using protocol::BootCmdCheckImage;
using protocol::BootCmdCheckImage32;
using protocol::BootCmdProbe;
using protocol::BootCmdWriteBlock;

enum class Bootloader { Revision1, Revision2, Check32 };

struct PaceCase {
  const char* name;
  RunPace pace;
  Bootloader bootloader;
  std::vector<double> probes, blocks, checks;
};

void PrintTo(const PaceCase& c, std::ostream* out) { *out << c.name; }

class RunPaceTimes : public ::testing::TestWithParam<PaceCase> {};

// The harness polls for replies every 10 ms, as the window does, and its
// device answers at once: each reply is taken at the next 10 ms.
TEST_P(RunPaceTimes, OfProbesBlocksAndCheck) {
  const PaceCase& c = GetParam();
  RunHarness h({{1000, 1, "a"}});
  if (c.bootloader == Bootloader::Revision2) h.port->responder = DevicePort::AnswerEverythingRev2;
  if (c.bootloader == Bootloader::Check32) h.port->responder = DevicePort::AnswerEverythingCheck32;
  h.controller.SetPace(c.pace);
  h.Click();
  h.RunToEnd();
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
  EXPECT_EQ(h.TimesOf(BootCmdProbe), c.probes);
  EXPECT_EQ(h.TimesOf(BootCmdWriteBlock), c.blocks);
  EXPECT_EQ(h.TimesOf(c.bootloader == Bootloader::Check32 ? BootCmdCheckImage32 : BootCmdCheckImage), c.checks);
}

INSTANTIATE_TEST_SUITE_P(
    Paces, RunPaceTimes,
    ::testing::Values(
        // The window: a probe period before the first probe, 3 ms before each block and the check.
        PaceCase{"window_check32", RunPace{}, Bootloader::Check32, {100}, {113, 123, 133, 143}, {153}},
        PaceCase{"window_rev2", RunPace{}, Bootloader::Revision2, {100}, {113, 123, 133, 143}, {153}},
        PaceCase{"window_rev1", RunPace{}, Bootloader::Revision1, {100}, {113, 123, 133, 143}, {}},
        // At once: the first probe as the run starts; to a bootloader that
        // announces the 32-bit check, each request as the reply before it is
        // taken (its acknowledgements are numbered, and it is made to take a
        // request as soon as its reply is out).
        PaceCase{"at_once_check32", RunPace::AtOnce(), Bootloader::Check32, {0}, {10, 20, 30, 40}, {50}},
        // Revision-2 bootloaders without it keep the 3 ms they were made for;
        // revision 1's acknowledgements name no block: the pause stays.
        PaceCase{"at_once_rev2", RunPace::AtOnce(), Bootloader::Revision2, {0}, {13, 23, 33, 43}, {53}},
        PaceCase{"at_once_rev1", RunPace::AtOnce(), Bootloader::Revision1, {0}, {13, 23, 33, 43}, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Each entry's first probe goes out as the entry begins, and the next probe a
// probe period later when nothing answers.
TEST(RunPace, AtOnceProbesEachEntryAsItBeginsThenEveryProbePeriod) {
  RunHarness h({{256, 1, "a"}, {256, 2, "b"}});
  h.port->responder = [](const Request& request, DevicePort& port) {
    // The second controller is away.
    if (request.target_id == TargetOf(2)) return;
    DevicePort::AnswerEverythingRev2(request, port);
  };
  h.controller.SetPace(RunPace::AtOnce());
  h.Click();
  h.RunFor(250);
  // Entry 0: probe at 0, block at 10, check at 20, its answer taken at 30.
  EXPECT_EQ(h.TimesOf(BootCmdProbe), (std::vector<double>{0, 30, 130, 230}));
  h.Click();  // cancel
}

}  // namespace
}  // namespace pkgflash::run::testing
