#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <cerrno>

#include <atomic>
#include <ctime>
#include <thread>

#include "serial/serial_link.h"
#include "tests/serial/pty_peer.h"

namespace pkgflash::serial {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Pattern;
using testing::PtyPeer;

struct PtyLink : ::testing::Test {
  PtyPeer peer;
  SerialLink link;

  void SetUp() override {
    ASSERT_TRUE(peer.ok());
    const OpenResult opened = link.OpenPort(peer.path(), "38400");
    ASSERT_TRUE(opened.ok) << opened.stage << " " << opened.reason;
  }

  // Everything the link delivers until `count` bytes or `limit` is over.
  std::vector<std::uint8_t> ReadAll(std::size_t count, std::vector<std::size_t>* sizes,
                                    Clock::duration limit = 5s) {
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[kReadSize + 64];
    const auto end = Clock::now() + limit;
    while (out.size() < count && Clock::now() < end) {
      link.WaitReadable(100ms);
      const std::size_t n = link.ReadAvailable(buffer).count;
      if (n > 0 && sizes != nullptr) sizes->push_back(n);
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }
};

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

TEST_F(PtyLink, LineIsRaw8N1AtTheChosenRate) {
  termios line{};
  ASSERT_EQ(::tcgetattr(peer.fd(), &line), 0);  // the master reports the slave's settings
  EXPECT_EQ(cfgetospeed(&line), B38400);
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | INPCK), 0u);
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(line.c_oflag & OPOST, 0u);

  // Bytes a cooked line would change (CR, ^C, ^D, DEL, ESC, 0xFF) pass unchanged.
  const std::vector<std::uint8_t> awkward = {0x0D, 0x0A, 0x03, 0x04, 0x7F, 0x1B, 0xFF, 0x00, 0x11};
  link.WriteAll(awkward.data(), static_cast<std::uint16_t>(awkward.size()));
  EXPECT_EQ(peer.Read(awkward.size(), 1s), awkward);
  ASSERT_TRUE(peer.Write(awkward));
  EXPECT_EQ(ReadAll(awkward.size(), nullptr), awkward);
}

TEST_F(PtyLink, LargeWriteArrivesWholeAndInOrder) {
  // Far more than the pseudo-terminal buffers, so the driver takes it in parts
  // while the peer reads slowly.
  const std::vector<std::uint8_t> frame = Pattern(65535);
  std::vector<std::uint8_t> received;
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);
    received = peer.Read(frame.size(), 2s);
  });
  link.WriteAll(frame.data(), static_cast<std::uint16_t>(frame.size()));
  reader.join();
  EXPECT_EQ(received.size(), frame.size());
  EXPECT_TRUE(received == frame);
}

TEST_F(PtyLink, WriteGivesUpWhenTheLineTakesNothing) {
  // Nobody reads the other side: the driver's queue fills and stays full.
  const std::vector<std::uint8_t> frame = Pattern(65535);
  const auto start = Clock::now();
  link.WriteAll(frame.data(), static_cast<std::uint16_t>(frame.size()));
  const double took = Milliseconds(Clock::now() - start);
  EXPECT_GE(took, 900.0);
  EXPECT_LT(took, 10000.0);
}

TEST_F(PtyLink, ReadsAreCappedAndTheRestFollows) {
  const std::vector<std::uint8_t> sent = Pattern(3000);
  ASSERT_TRUE(peer.Write(sent));
  ASSERT_TRUE(link.WaitReadable(1s));
  std::this_thread::sleep_for(100ms);  // let all of it reach the link's side
  std::vector<std::size_t> sizes;
  EXPECT_EQ(ReadAll(sent.size(), &sizes), sent);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.front(), kReadSize);
  for (std::size_t n : sizes) EXPECT_LE(n, kReadSize);
}

TEST_F(PtyLink, IdleReadReturnsAtOnceAndWaitKeepsItsBound) {
  std::uint8_t buffer[kReadSize];
  auto start = Clock::now();
  EXPECT_EQ(link.ReadAvailable(buffer).count, 0u);
  EXPECT_LT(Milliseconds(Clock::now() - start), 90.0);  // well short of a 100 ms wait

  start = Clock::now();
  EXPECT_FALSE(link.WaitReadable(100ms));
  const double waited = Milliseconds(Clock::now() - start);
  EXPECT_GE(waited, 95.0);
  EXPECT_LT(waited, 1000.0);

  // A byte that comes during the wait ends it early.
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    peer.Write({0x42});
  });
  start = Clock::now();
  EXPECT_TRUE(link.WaitReadable(5s));
  EXPECT_LT(Milliseconds(Clock::now() - start), 2000.0);
  writer.join();
  EXPECT_EQ(link.ReadAvailable(buffer).count, 1u);
  EXPECT_EQ(buffer[0], 0x42);
}

// The other side goes away (an unplugged adapter, a closed pseudo-terminal):
// the wait ends at once, and the read and the write say the port is lost, in
// the system's words, instead of looking like a quiet line.
TEST_F(PtyLink, HungUpPeerIsReportedLostWithTheSystemsReason) {
  peer.Write({0x42});
  std::this_thread::sleep_for(50ms);
  peer.HangUp();
  std::uint8_t buffer[kReadSize];
  const auto start = Clock::now();
  EXPECT_TRUE(link.WaitReadable(5s));
  EXPECT_LT(Milliseconds(Clock::now() - start), 1000.0);
  // What had arrived is read first (when the system kept it), then the loss.
  IoResult read = link.ReadAvailable(buffer);
  if (!read.lost) {
    EXPECT_EQ(read.count, 1u);
    read = link.ReadAvailable(buffer);
  }
  EXPECT_TRUE(read.lost);
  EXPECT_EQ(read.count, 0u);
  EXPECT_EQ(read.reason.rfind("read " + peer.path() + ": ", 0), 0u) << read.reason;

  const std::vector<std::uint8_t> frame = Pattern(288);
  const auto write_start = Clock::now();
  const IoResult written = link.WriteAll(frame.data(), static_cast<std::uint16_t>(frame.size()));
  EXPECT_LT(Milliseconds(Clock::now() - write_start), 3000.0);
  EXPECT_TRUE(written.lost);
  EXPECT_EQ(written.reason.rfind("write " + peer.path() + ": ", 0), 0u) << written.reason;
}

TEST(SerialLinkOpen, PortHeldByAnotherLinkFailsAtStageZero) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  SerialLink first;
  ASSERT_TRUE(first.OpenPort(peer.path(), "38400").ok);

  SerialLink second;
  const OpenResult refused = second.OpenPort(peer.path(), "38400");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.stage, 0);
  EXPECT_EQ(refused.failure, OpenFailure::Busy);
  EXPECT_EQ(refused.path, peer.path());
  EXPECT_FALSE(second.IsOpen());

  // The holder is untouched by the refused attempt.
  const std::vector<std::uint8_t> probe = Pattern(30);
  first.WriteAll(probe.data(), 30);
  EXPECT_EQ(peer.Read(30, 1s), probe);

  first.ClosePort();
  EXPECT_TRUE(second.OpenPort(peer.path(), "38400").ok);
}

TEST(SerialLinkOpen, FailuresReportTheirStageAndLeaveThePortClosed) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  const struct {
    std::string name;
    const char* baud;
    int stage;
    OpenFailure failure;
    int system_error;
  } cases[] = {
      {"/nonexistent/ttyX", "38400", 0, OpenFailure::NoSuchDevice, ENOENT},
      {"pkgflash-no-such-device", "38400", 0, OpenFailure::NoSuchDevice, ENOENT},
      // Not a terminal: it cannot be claimed as a port.
      {"/dev/null", "38400", 0, OpenFailure::Other, ENOTTY},
      {peer.path(), "12345", 4, OpenFailure::Other, 0},  // no such rate
      {peer.path(), "", 4, OpenFailure::Other, 0},       // no digits give 0
      {peer.path(), "-9600", 4, OpenFailure::Other, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " @ " + c.baud);
    SerialLink link;
    const OpenResult result = link.OpenPort(c.name, c.baud);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.stage, c.stage);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.system_error, c.system_error);
    EXPECT_FALSE(result.reason.empty());
    EXPECT_FALSE(link.IsOpen());
  }
  // Nothing of the failed attempts holds the port.
  SerialLink link;
  EXPECT_TRUE(link.OpenPort(peer.path(), " 115200").ok);
}

// Every rate a front end offers can be set, those without a Bxxx constant
// (250000 on Linux) included.
TEST(SerialLinkOpen, EveryRateOfTheTableOpens) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  for (const LineRate& rate : kLineRates) {
    SCOPED_TRACE(rate.baud);
    SerialLink link;
    const OpenResult opened = link.OpenPort(peer.path(), std::to_string(rate.baud));
    EXPECT_TRUE(opened.ok) << opened.stage << " " << opened.reason;
  }
}

// Root may open any device, so the lack of rights is seen from a child that
// has given them up: a pseudo-terminal's device belongs to its owner.
TEST(SerialLinkOpen, PortTheUserMayNotOpenIsTakenForPermission) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(::chmod(peer.path().c_str(), 0600), 0);
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody to drop privileges to";
  if (::geteuid() != 0) {
    // Not root: this user is already one that cannot open another's device.
    struct stat status {};
    ASSERT_EQ(::stat(peer.path().c_str(), &status), 0);
    if (status.st_uid != ::geteuid()) GTEST_SKIP() << "the pseudo-terminal is not this user's";
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe work would be strictly right here; the child
    // opens a port and reports the outcome in its exit status.
    if (::geteuid() == 0 && (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) ::_exit(10);
    SerialLink link;
    const OpenResult result = link.OpenPort(peer.path(), "38400");
    if (result.ok) ::_exit(11);
    if (result.stage != 0) ::_exit(12);
    if (result.failure != OpenFailure::PermissionDenied) ::_exit(13);
    if (result.system_error != EACCES) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 privileges kept, 11 opened, 12 wrong stage, 13 wrong kind, 14 wrong errno";
}

}  // namespace
}  // namespace pkgflash::serial
