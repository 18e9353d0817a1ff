// `pkgflash program` end to end: the built command against the simulated
// product on a real pseudo-terminal.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial_link.h"
#include "sim/simulated_product.h"
#include "tests/cli/child_process.h"
#include "tests/package/package_bytes.h"
#include "tests/serial/pty_peer.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;
using sim::ReceivedEvent;

constexpr const char* kCompletedOut = "programmed: 2 of 2 entries\n";

// The command line speaks English only: no Cyrillic letter (UTF-8 lead byte
// 0xD0 or 0xD1) in what it prints, from the first line to the run's end.
constexpr const char* kCyrillicLeads = "\xd0\xd1";

struct Image {
  std::uint8_t id;
  std::uint32_t size;
  std::uint8_t first;

  sim::TargetId target() const {
    sim::TargetId t;
    t.fill(id);
    return t;
  }
  Bytes bytes() const {
    Bytes b(size);
    for (std::uint32_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
  }
};

const std::vector<Image> kProduct = {{0x11, 1000, 3}, {0x22, 3000, 77}};

class ProgramCommand : public ::testing::Test {
 protected:
  std::string WritePackage(const std::vector<Image>& images) {
    PackageBytes package;
    package.Header("demo", static_cast<std::uint32_t>(images.size()));
    for (const Image& image : images) package.Entry(image.id, "ctrl", image.size, image.first);
    return scratch_.Write("product.pkg", package.bytes).string();
  }

  // Starts a product with the controllers of `images`.
  std::unique_ptr<sim::SimulatedProduct> StartProduct(const std::vector<Image>& images,
                                                      const sim::FaultOptions& faults = {}) {
    std::vector<sim::TargetId> targets;
    for (const Image& image : images) targets.push_back(image.target());
    auto product = std::make_unique<sim::SimulatedProduct>(targets, faults);
    std::string error;
    if (!product->Start(&error)) ADD_FAILURE() << "the simulated product did not start: " << error;
    return product;
  }

  static std::size_t Count(const std::vector<ReceivedEvent>& events, ReceivedEvent::Kind kind) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [kind](const ReceivedEvent& e) { return e.kind == kind; }));
  }

  ScratchDir scratch_;
};

TEST_F(ProgramCommand, ProgramsEveryControllerOfEitherRevisionAndReportsEachEntryOnPlainLines) {
  for (const unsigned revision : {2u, 1u}) {
    SCOPED_TRACE(revision);
    const std::string package = WritePackage(kProduct);
    // Bootloaders without the 32-bit check: the run checks with 0x0004.
    auto product = StartProduct(kProduct, sim::FaultOptions{.revision = revision, .check32 = false});
    ChildProcess run(kPkgflash, {"program", package, "--port", product->port_path()});
    ASSERT_TRUE(run.Wait(30s));
    EXPECT_EQ(run.exit_status(), 0) << run.err();
    EXPECT_EQ(run.out(), kCompletedOut);
    const std::string err = run.err();
    EXPECT_EQ(err.find('\r'), std::string::npos);
    EXPECT_EQ(err.find_first_of(kCyrillicLeads), std::string::npos) << err;
    EXPECT_EQ(run.out().find_first_of(kCyrillicLeads), std::string::npos) << run.out();
    for (const char* line : {"entry 1/2: ctrl  (1000 B)\n", "entry 2/2: ctrl  (3000 B)\n",
                             "waiting for the controller to answer...\n", "programming the controller...\n",
                             "  1000/1000 B in ", "  3000/3000 B in "}) {
      EXPECT_NE(err.find(line), std::string::npos) << line << " missing from:\n" << err;
    }
    // Only a revision-2 controller checks its image.
    const bool checked = err.find("  entry 1 checked\n") != std::string::npos &&
                         err.find("  entry 2 checked\n") != std::string::npos;
    EXPECT_EQ(checked, revision == 2) << err;
    EXPECT_EQ(Count(product->Events(), ReceivedEvent::Kind::kCheckImage), revision == 2 ? 2u : 0u);
    EXPECT_EQ(err.find("warning"), std::string::npos) << err;
    for (const Image& image : kProduct) EXPECT_TRUE(product->FlashHoldsImage(image.target(), image.bytes()));
  }
}

// A description with an ESC sequence and a line break: the lines show it
// escaped, in the entry's line and in the refusal's, and nothing raw reaches
// the terminal.
TEST_F(ProgramCommand, PrintsADescriptionsControlCharactersEscaped) {
  PackageBytes forged;
  forged.Header("demo", 1);
  forged.Entry(0x11, "c\x1b[2J\r\nPASS", 1000, 3);
  const std::string package = scratch_.Write("forged.pkg", forged.bytes).string();
  auto product = StartProduct({kProduct[0]}, sim::FaultOptions{.refuse_block = 0});
  ChildProcess run(kPkgflash, {"program", package, "--port", product->port_path()});
  ASSERT_TRUE(run.Wait(30s));
  EXPECT_EQ(run.exit_status(), 5) << run.err();
  const std::string err = run.err();
  EXPECT_NE(err.find("entry 1/1: c\\x1b[2J\\x0d\\x0aPASS  (1000 B)\n"), std::string::npos) << err;
  const std::string refusal =
      "pkgflash: refused: controller \"c\\x1b[2J\\x0d\\x0aPASS\" (" + std::string(32, '1') + ") refused block 1 of 4";
  EXPECT_NE(err.find(refusal), std::string::npos) << err;
  EXPECT_EQ(err.find(refusal), err.rfind(refusal)) << "told once:\n" << err;
  EXPECT_EQ(err.find_first_of("\x1b\r"), std::string::npos) << err;
}

// The issue's faults through the real command and a real pseudo-terminal.
struct EndCase {
  const char* name;
  sim::FaultOptions faults;
  int status;
  std::vector<std::string> err_has;  // each of these is in stderr
  bool flash_correct;                // every controller holds its image at the end
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ProgramEnds : public ProgramCommand, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ProgramEnds, AsTheControllerSays) {
  const EndCase& c = GetParam();
  const std::string package = WritePackage(kProduct);
  auto product = StartProduct(kProduct, c.faults);
  ChildProcess run(kPkgflash, {"program", package, "--port", product->port_path(), "--wait", "10"});
  ASSERT_TRUE(run.Wait(60s));
  EXPECT_EQ(run.exit_status(), c.status) << run.err();
  EXPECT_EQ(run.out(), c.status == 0 ? std::string(kCompletedOut) : std::string()) << run.out();
  for (const std::string& text : c.err_has) EXPECT_NE(run.err().find(text), std::string::npos) << text << " in\n" << run.err();
  if (c.status != 0) {
    EXPECT_EQ(run.err().find("Таймаут"), std::string::npos) << run.err();
    EXPECT_EQ(run.err().find("time-out"), std::string::npos) << run.err();
  }
  // Every end, a success or a failure, is told in English only.
  EXPECT_EQ(run.out().find_first_of(kCyrillicLeads), std::string::npos) << run.out();
  EXPECT_EQ(run.err().find_first_of(kCyrillicLeads), std::string::npos) << run.err();
  if (c.flash_correct) {
    product->Stop();  // every reply has been taken: what the flash holds now is final
    for (const Image& image : kProduct) EXPECT_TRUE(product->FlashHoldsImage(image.target(), image.bytes()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ProgramEnds,
    ::testing::Values(
        // Block 1's acknowledgement comes after the resend: revision 2 takes
        // it for block 1 only, and the image check proves the flash.
        EndCase{"SlowBlockRevision2", sim::FaultOptions{.slow_block = 1}, 0, {"  entry 1 checked\n"}, true},
        EndCase{"SlowBlockRevision1",
                sim::FaultOptions{.revision = 1, .slow_block = 1},
                0,
                {"warning: entry 1: a block was acknowledged after it had been resent; this controller's "
                 "acknowledgements carry no block number, so its last block could not be confirmed\n"},
                false},
        EndCase{"RefusedBlock",
                sim::FaultOptions{.refuse_block = 2},
                5,
                {"\npkgflash: refused: controller \"ctrl\" (" + std::string(32, '1') +
                 ") refused block 3 of 4 of entry 1 of 2: the flash read back wrong at block 2, the one before "
                 "(reported at the next block), or at block 3 itself; the product is not programmed\n"},
                false},
        EndCase{"WronglyStoredByte",
                sim::FaultOptions{.wrong_byte_at = 700},
                5,
                {"\npkgflash: check failed: the flash of controller \"ctrl\" (" + std::string(32, '1') +
                 ") does not match the image of entry 1 of 2; the product is not programmed\n"},
                false},
        EndCase{"EchoInTheSameWriteAsTheReply",
                sim::FaultOptions{.echo_request = true, .echo_gap = std::chrono::microseconds{0}}, 0, {}, true},
        EndCase{"EchoInTheSameWriteRevision1",
                sim::FaultOptions{.revision = 1, .echo_request = true, .echo_gap = std::chrono::microseconds{0}}, 0,
                {}, true},
        EndCase{"HangUpWhileProbing",
                sim::FaultOptions{.hang_up_after_probes = 2},
                6,
                {"  stopped at entry 2 of 2: 0 of 3000 B acknowledged, 1 entry done\npkgflash: port ",
                 "\npkgflash: check the cable, the adapter and the product's power, then program the product "
                 "again\n"},
                false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A bootloader that acknowledges a block before it reads it back reports a
// read-back that differs at the next block: a refusal for that reason after
// the first block names the block before first; at the first block there is
// no block before, and the reason is told plainly.
TEST_F(ProgramCommand, AReadBackRefusalAfterTheFirstBlockNamesTheBlockBeforeFirst) {
  const struct {
    std::uint16_t refused;  // counted from 0
    std::string said;
  } cases[] = {
      {0, "refused block 1 of 4 of entry 1 of 1: the flash read back differs from the block; the product is not "
          "programmed\n"},
      {2, "refused block 3 of 4 of entry 1 of 1: the flash read back wrong at block 2, the one before (reported at "
          "the next block), or at block 3 itself; the product is not programmed\n"},
  };
  const std::string package = WritePackage({kProduct[0]});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    auto product = StartProduct({kProduct[0]}, sim::FaultOptions{.refuse_block = c.refused});
    ChildProcess run(kPkgflash, {"program", package, "--port", product->port_path()});
    ASSERT_TRUE(run.Wait(30s));
    EXPECT_EQ(run.exit_status(), 5) << run.err();
    const std::string line = "pkgflash: refused: controller \"ctrl\" (" + std::string(32, '1') + ") " + c.said;
    EXPECT_NE(run.err().find(line), std::string::npos) << run.err();
  }
}

TEST_F(ProgramCommand, DrawsTwoLiveBarsWhenStderrIsATerminal) {
  const std::string package = WritePackage(kProduct);
  auto product = StartProduct(kProduct);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ChildProcess run(kPkgflash, {"program", package, "--port", product->port_path()}, {.stderr_fd = terminal});
  ::close(terminal);
  std::string screen;
  char chunk[4096];
  ssize_t n = 0;
  // The terminal reads as hung up once the child has gone.
  while ((n = ::read(master, chunk, sizeof chunk)) > 0) screen.append(chunk, static_cast<std::size_t>(n));
  ::close(master);
  ASSERT_TRUE(run.Wait(30s));
  EXPECT_EQ(run.exit_status(), 0);
  EXPECT_EQ(run.out(), kCompletedOut);
  EXPECT_NE(screen.find("\x1b[1A"), std::string::npos);  // redrawn in place
  EXPECT_NE(screen.find("entry 2/2 [########################] 100%"), std::string::npos) << screen;
  EXPECT_NE(screen.find("3000/3000 B"), std::string::npos);
}

// Without --wait the probing goes on until interrupted: how long it has
// waited is said, a line each 10 s when stderr is no terminal.
TEST_F(ProgramCommand, ProbingWithoutALimitSaysHowLongItHasWaited) {
  const std::string package = WritePackage(kProduct);
  auto product = StartProduct(kProduct);
  product->TakeOut();
  ChildProcess run(kPkgflash, {"program", package, "--port", product->port_path()});
  EXPECT_FALSE(run.Wait(10500ms));
  run.Signal(SIGINT);
  ASSERT_TRUE(run.Wait(10s));
  EXPECT_NE(run.err().find("waiting for the controller to answer (10 s)"), std::string::npos) << run.err();
}

TEST_F(ProgramCommand, UnacknowledgedBlockEndsInATimeOut) {
  const std::string package = WritePackage({kProduct[0]});
  sim::FaultOptions faults;
  faults.never_acknowledge = true;
  auto product = StartProduct({kProduct[0]}, faults);
  ChildProcess run(kPkgflash, {"program", package, "--port", product->port_path()});
  ASSERT_TRUE(run.Wait(30s));
  EXPECT_EQ(run.exit_status(), 1);
  // How far the run got, then where it stood.
  EXPECT_NE(run.err().find("\n  stopped at entry 1 of 1: 0 of 1000 B acknowledged, 0 entries done\n"
                           "pkgflash: time-out: controller \"ctrl\" (" +
                           std::string(32, '1') + ") did not acknowledge block 1 of 4 after 5 sends\n"),
            std::string::npos)
      << run.err();
  const auto events = product->Events();
  ASSERT_EQ(Count(events, ReceivedEvent::Kind::kWriteBlock), 5u);
  for (const ReceivedEvent& e : events) {
    if (e.kind == ReceivedEvent::Kind::kWriteBlock) {
      EXPECT_EQ(e.block, 0);
    }
  }
  EXPECT_TRUE(run.out().empty());
}

TEST_F(ProgramCommand, LineHungUpMidRunEndsWithThePortLost) {
  const std::string package = WritePackage(kProduct);
  sim::FaultOptions faults;
  faults.hang_up_after_acks = 3;
  auto product = StartProduct(kProduct, faults);
  ChildProcess run(kPkgflash, {"program", package, "--port", product->port_path()});
  ASSERT_TRUE(run.Wait(30s));
  EXPECT_EQ(run.exit_status(), 6) << run.err();
  const std::string lost = "pkgflash: port " + product->port_path() + " lost: ";
  EXPECT_NE(run.err().find(lost), std::string::npos) << run.err();
  EXPECT_EQ(run.err().find(lost), run.err().rfind(lost)) << "told once:\n" << run.err();
  EXPECT_EQ(run.err().find("Таймаут"), std::string::npos) << run.err();
  EXPECT_EQ(run.err().find("time-out"), std::string::npos) << run.err();
}

TEST_F(ProgramCommand, WaitGivesUpProbingLikeATimeOut) {
  const std::string package = WritePackage(kProduct);
  sim::FaultOptions faults;
  faults.silent = true;
  auto product = StartProduct(kProduct, faults);
  const auto start = std::chrono::steady_clock::now();
  ChildProcess run(kPkgflash, {"program", package, "--port", product->port_path(), "--wait", "0.5"});
  ASSERT_TRUE(run.Wait(30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(run.exit_status(), 1);
  EXPECT_NE(run.err().find("pkgflash: time-out: "), std::string::npos) << run.err();
  const std::size_t probes = Count(product->Events(), ReceivedEvent::Kind::kProbe);
  EXPECT_GE(probes, 3u);  // one each 100 ms
  EXPECT_NE(run.err().find("\n  stopped at entry 1 of 2: 0 of 1000 B acknowledged, 0 entries done\n"
                           "pkgflash: time-out: "),
            std::string::npos)
      << run.err();
  // Where it stood: probing the first controller, for the time given (a
  // little more on a busy machine), with its probes counted as sent (the last
  // may not have been read by the product yet).
  const std::string err = run.err();
  const std::string lead = "pkgflash: time-out: controller \"ctrl\" (" + std::string(32, '1') +
                           ") did not answer the bootloader probe in 0.";
  const std::size_t at = err.find(lead);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string rest = err.substr(at + lead.size());
  // "<digit> s (<count> probes)\n", the digit 5 to 9.
  ASSERT_GE(rest.size(), 6u) << err;
  EXPECT_TRUE(rest[0] >= '5' && rest[0] <= '9') << err;
  ASSERT_EQ(rest.compare(1, 4, " s ("), 0) << err;
  std::size_t digits = 0;
  const std::size_t counted = std::stoul(rest.substr(5), &digits);
  EXPECT_EQ(rest.compare(5 + digits, 9, " probes)\n"), 0) << err;
  EXPECT_GE(counted, probes);
  EXPECT_LE(counted, probes + 1);
}

TEST_F(ProgramCommand, SignalCancelsTheRunAndClosesThePort) {
  const std::string package = WritePackage(kProduct);
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    sim::FaultOptions faults;
    faults.silent = true;
    auto product = StartProduct(kProduct, faults);
    ChildProcess run(kPkgflash, {"program", package, "--port", product->port_path()});
    ASSERT_TRUE(product->WaitUntil(
        [](const std::vector<ReceivedEvent>& events) { return events.size() >= 3; }, 10s));
    run.Signal(signal_number);
    ASSERT_TRUE(run.Wait(10s));
    EXPECT_TRUE(run.exited()) << "ended by signal " << run.term_signal();
    EXPECT_EQ(run.exit_status(), 130);
    const std::string err = run.err();
    EXPECT_NE(err.find("\n  stopped at entry 1 of 2: 0 of 1000 B acknowledged, 0 entries done\n"
                       "pkgflash: interrupted: the product is not fully programmed; program it again\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Таймаут"), std::string::npos);
    EXPECT_EQ(err.find("time-out"), std::string::npos) << err;
    // The port was given back: a second run can open it at once.
    ChildProcess again(kPkgflash, {"program", package, "--port", product->port_path(), "--wait", "0.2"});
    ASSERT_TRUE(again.Wait(10s));
    EXPECT_EQ(again.exit_status(), 1) << again.err();
  }
}

TEST_F(ProgramCommand, MissingPortFailsAtStage0) {
  const std::string package = WritePackage(kProduct);
  ChildProcess run(kPkgflash, {"program", package, "--port", "/dev/pkgflash-no-such-port"});
  ASSERT_TRUE(run.Wait(10s));
  EXPECT_EQ(run.exit_status(), 4);
  EXPECT_EQ(run.err().rfind("pkgflash: open /dev/pkgflash-no-such-port: ", 0), 0u) << run.err();
  EXPECT_TRUE(run.out().empty());
}

TEST_F(ProgramCommand, RefusesWhatCannotBeProgrammed) {
  const std::string empty =
      scratch_.Write("empty.pkg", PackageBytes().Header("demo", 0).bytes).string();
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string err_start;
  } cases[] = {
      {{"program", (scratch_.path() / "absent.pkg").string(), "--port", "/dev/null"}, 3,
       "pkgflash: " + (scratch_.path() / "absent.pkg").string() + ": no such file\n"},
      {{"program", empty, "--port", "/dev/pkgflash-no-such-port"}, 3,
       "pkgflash: the package holds no image: nothing was sent\n"},
      {{"program", empty}, 2, ""},
      {{"program", empty, "--port", "COM1", "--baud", "fast"}, 2, ""},
      {{"program", empty, "--port", "COM1", "--wait", "-1"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    ChildProcess run(kPkgflash, c.arguments);
    ASSERT_TRUE(run.Wait(10s));
    EXPECT_EQ(run.exit_status(), c.status) << run.err();
    EXPECT_EQ(run.err().rfind(c.err_start, 0), 0u) << run.err();
  }
}

// Arguments are checked before the package is read or any port opened: the
// package named here does not exist, so a check that came later would give 3.
TEST_F(ProgramCommand, RefusesBadArgumentsBeforeAnythingElse) {
  const std::string absent = (scratch_.path() / "absent.pkg").string();
  const std::string rates = "the rates are 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 250000, 460800, 500000, 921600, 1000000";
  const std::string wait_range = "give seconds above 0 and at most 86400 (one day)";
  const struct {
    std::vector<std::string> options;
    std::string err;
  } cases[] = {
      {{"--baud", "12345"}, "--baud \"12345\" is not a supported rate; " + rates},
      {{"--baud", "38400.5"}, "--baud \"38400.5\" is not a supported rate"},  // not rounded
      {{"--baud", "38400.0"}, "is not a supported rate"},
      {{"--baud", "+38400"}, "is not a supported rate"},
      {{"--baud", " 38400"}, "is not a supported rate"},
      {{"--baud", "0x9600"}, "is not a supported rate"},
      {{"--baud", "99999999999999999999"}, "is not a supported rate"},
      {{"--wait", "0"}, "--wait \"0\": " + wait_range},
      {{"--wait", "-1"}, wait_range},
      {{"--wait", "86400.5"}, wait_range},
      {{"--wait", "1e3"}, wait_range},
      {{"--wait", "soon"}, wait_range},
      {{"--port", ""}, "--port is empty"},
      {{"--port", "usb:403:6001"}, "expected usb:VID:PID or usb:VID:PID:SERIAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.back());
    std::vector<std::string> arguments = {"program", absent};
    if (c.options.front() != "--port") arguments.insert(arguments.end(), {"--port", "COM1"});
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ChildProcess run(kPkgflash, arguments);
    ASSERT_TRUE(run.Wait(10s));
    EXPECT_EQ(run.exit_status(), 2) << run.err();
    EXPECT_EQ(run.err().rfind("pkgflash program: ", 0), 0u) << run.err();
    EXPECT_NE(run.err().find(c.err), std::string::npos) << run.err();
  }
  // The edges that are accepted go on to the package, which is missing.
  for (const char* wait : {"86400", "0.5"}) {
    ChildProcess run(kPkgflash, {"program", absent, "--port", "COM1", "--wait", wait, "--baud", "921600"});
    ASSERT_TRUE(run.Wait(10s));
    EXPECT_EQ(run.exit_status(), 3) << wait << ": " << run.err();
  }
}

// A port that cannot be opened: the system's reason, and what the user can do
// about it, in English only.
TEST_F(ProgramCommand, OpenFailureSaysWhyAndWhatToDo) {
  const std::string package = WritePackage(kProduct);
  {
    ChildProcess run(kPkgflash, {"program", package, "--port", "/dev/pkgflash-no-such-port"});
    ASSERT_TRUE(run.Wait(10s));
    EXPECT_EQ(run.exit_status(), 4);
    EXPECT_EQ(run.err().rfind("pkgflash: open /dev/pkgflash-no-such-port: No such file or directory\n"
                              "pkgflash: hint: there is no /dev/pkgflash-no-such-port",
                              0),
              0u)
        << run.err();
  }
  {
    // Another program holds the port.
    serial::testing::PtyPeer peer;
    ASSERT_TRUE(peer.ok());
    serial::SerialLink holder;
    ASSERT_TRUE(holder.OpenPort(peer.path(), "38400").ok);
    ChildProcess run(kPkgflash, {"program", package, "--port", peer.path()});
    ASSERT_TRUE(run.Wait(10s));
    EXPECT_EQ(run.exit_status(), 4);
    EXPECT_EQ(run.err(), "pkgflash: " +
                             peer.path() + " is in use by another program\n" +
                             "pkgflash: hint: another program holds " + peer.path() +
                             " (a terminal program, a modem manager, another pkgflash); close it and try again\n");
  }
}

// A foreign controller on the line answers every request at once with
// revision-1 replies carrying its own id: none of them is the answer of the
// controller asked, so each entry is probed, written and checked as the
// revision-2 bootloader it is.
TEST_F(ProgramCommand, RepliesOfAnotherControllerOnTheLineAreNotTaken) {
  const std::string package = WritePackage(kProduct);
  auto product = StartProduct(kProduct, sim::FaultOptions{.foreign_controller = true});
  ChildProcess run(kPkgflash, {"program", package, "--port", product->port_path(), "--wait", "10"});
  ASSERT_TRUE(run.Wait(60s));
  EXPECT_EQ(run.exit_status(), 0) << run.err();
  EXPECT_NE(run.err().find("  entry 1 checked\n"), std::string::npos) << run.err();
  EXPECT_NE(run.err().find("  entry 2 checked\n"), std::string::npos) << run.err();
  for (const Image& image : kProduct) EXPECT_TRUE(product->FlashHoldsImage(image.target(), image.bytes()));
}

// A time-out says what came back instead of the answer: each points to a
// different fault.
TEST_F(ProgramCommand, TimeOutSaysWhatCameBackInstead) {
  struct Case {
    const char* name;
    sim::FaultOptions faults;
    std::string said;
  };
  const Case cases[] = {
      {"every reply damaged", sim::FaultOptions{.corrupt_crc_every = 1}, " replies with a bad CRC (check the rate"},
      {"only another controller answers", sim::FaultOptions{.silent = true, .foreign_controller = true},
       " replies from another controller (check the wiring"},
      {"acknowledgements of the next block", sim::FaultOptions{.ack_other_block = true},
       "did not acknowledge block 1 of 4 after 5 sends; received instead: 5 acknowledgements naming block 2 "},
  };
  const std::string package = WritePackage({kProduct[0]});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto product = StartProduct({kProduct[0]}, c.faults);
    ChildProcess run(kPkgflash, {"program", package, "--port", product->port_path(), "--wait", "1"});
    ASSERT_TRUE(run.Wait(30s));
    EXPECT_EQ(run.exit_status(), 1);
    EXPECT_NE(run.err().find(c.said), std::string::npos) << run.err();
  }
}

// A revision-1 entry acknowledged after a resend is programmed with its last
// block unconfirmed: its record says so and the end of the run counts it; an
// empty image's record says that nothing was sent.
TEST_F(ProgramCommand, RecordsSayWhatIsUnconfirmedAndWhatWasNotSent) {
  const std::vector<Image> images = {{0x11, 1000, 3}, {0x22, 0, 0}};
  const std::string package = WritePackage(images);
  const std::string log = (scratch_.path() / "runs.jsonl").string();
  auto product = StartProduct(images, sim::FaultOptions{.revision = 1, .slow_block = 1});
  ChildProcess run(kPkgflash, {"program", package, "--port", product->port_path(), "--log", log});
  ASSERT_TRUE(run.Wait(60s));
  EXPECT_EQ(run.exit_status(), 0) << run.err();
  EXPECT_NE(run.err().find("warning: 1 of 2 entries programmed with the last block unconfirmed"),
            std::string::npos)
      << run.err();
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("last_block_unconfirmed":true,"nothing_sent":false,"skipped":false,"result":"programmed")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("last_block_unconfirmed":false,"nothing_sent":true,"skipped":false,"result":"programmed")"),
            std::string::npos)
      << lines[1];
}

struct FaultCase {
  const char* name;
  sim::FaultOptions faults;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

sim::FaultOptions With(void (*set)(sim::FaultOptions&)) {
  sim::FaultOptions faults;
  set(faults);
  return faults;
}

class ProgramThroughFaults : public ProgramCommand, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ProgramThroughFaults, EndsWithEveryFlashCorrect) {
  const std::string package = WritePackage(kProduct);
  auto product = StartProduct(kProduct, GetParam().faults);
  ChildProcess run(kPkgflash, {"program", package, "--port", product->port_path(), "--wait", "10"});
  ASSERT_TRUE(run.Wait(60s));
  EXPECT_EQ(run.exit_status(), 0) << run.err();
  EXPECT_EQ(run.out(), kCompletedOut);
  // A revision-1 controller's replies carry no block number, so when a reply
  // is late enough for the block to be resent, the second acknowledgement of
  // that block counts for the next one and the run can end while the
  // controller is still writing its last block. Every block has been sent by
  // then; give the controller a moment to store it before the flash is compared.
  for (const Image& image : kProduct) {
    const auto give_up = std::chrono::steady_clock::now() + 2s;
    while (!product->FlashHoldsImage(image.target(), image.bytes()) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(product->FlashHoldsImage(image.target(), image.bytes())) << "controller " << int(image.id);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ProgramThroughFaults,
    ::testing::Values(FaultCase{"LostAcknowledgements", With([](auto& f) { f.drop_first_acks = 3; })},
                      FaultCase{"CorruptCrc", With([](auto& f) { f.corrupt_crc_every = 3; })},
                      FaultCase{"ByteAtATime", With([](auto& f) { f.byte_at_a_time = true; })},
                      FaultCase{"Echo", With([](auto& f) { f.echo_request = true; })},
                      FaultCase{"Junk", With([](auto& f) { f.junk_bytes = 40; })},
                      // Revision 1's rule: the block an acknowledgement names is not looked at.
                      FaultCase{"AcknowledgementNamesAnotherBlockRevision1", With([](auto& f) {
                                  f.revision = 1;
                                  f.ack_other_block = true;
                                })},
                      FaultCase{"DoubleReplyRevision1", With([](auto& f) {
                                  f.revision = 1;
                                  f.double_reply = true;
                                })},
                      FaultCase{"DoubleReply", With([](auto& f) { f.double_reply = true; })},
                      FaultCase{"SlowFlashWrite",
                                With([](auto& f) { f.flash_write_time = std::chrono::microseconds(20000); })},
                      FaultCase{"LineRate", With([](auto& f) { f.line_rate_baud = 115200; })},
                      FaultCase{"Garbage",
                                With([](auto& f) {
                                  f.garbage = true;
                                  f.line_rate_baud = 115200;
                                })}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace pkgflash::test
