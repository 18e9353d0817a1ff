// The Win32 link on a real line: wine's COM port leads to a pseudo-terminal
// whose other side is tests/windows/pty_peer.py. e2e.sh sets both up and names
// the port in PKGFLASH_TEST_PORT; without it the tests are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial_link.h"

namespace pkgflash::serial {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The peer answers this many bytes of the pattern with the same pattern.
constexpr std::size_t kExchangeSize = 3000;

std::vector<std::uint8_t> Pattern() {
  std::vector<std::uint8_t> bytes(kExchangeSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
  return bytes;
}

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

class Win32Link : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("PKGFLASH_TEST_PORT");
    if (port == nullptr || *port == '\0') GTEST_SKIP() << "PKGFLASH_TEST_PORT names no port with a peer";
    port_ = port;
  }

  // Reads until `count` bytes came or nothing arrives for a second.
  std::vector<std::uint8_t> Collect(std::size_t count, std::vector<std::size_t>* read_sizes = nullptr) {
    std::vector<std::uint8_t> got;
    std::uint8_t buffer[kReadSize];
    while (got.size() < count && link_.WaitReadable(milliseconds(1000))) {
      const std::size_t n = link_.ReadAvailable(buffer).count;
      if (read_sizes != nullptr) read_sizes->push_back(n);
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

  std::string port_;
  SerialLink link_;
};

TEST_F(Win32Link, WholeWriteArrivesAndRepliesComeInReadsOfAtMost1024Bytes) {
  const OpenResult opened = link_.OpenPort(port_, "38400");
  ASSERT_TRUE(opened.ok) << "stage " << opened.stage << ": " << opened.reason;
  const std::vector<std::uint8_t> pattern = Pattern();
  link_.WriteAll(pattern.data(), static_cast<std::uint16_t>(pattern.size()));

  // Let the whole reply queue up, so that the cap and not the arrival decides the sizes.
  ASSERT_TRUE(link_.WaitReadable(milliseconds(3000)));
  std::this_thread::sleep_for(milliseconds(300));
  std::vector<std::size_t> sizes;
  const std::vector<std::uint8_t> reply = Collect(pattern.size(), &sizes);

  EXPECT_EQ(reply, pattern) << "the peer answers \"bad\" when the written bytes differ";
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.front(), kReadSize);
  for (std::size_t n : sizes) EXPECT_LE(n, kReadSize);
}

TEST_F(Win32Link, NothingQueuedReadsZeroAtOnceAndTheWaitKeepsItsLimit) {
  const OpenResult opened = link_.OpenPort(port_, "38400");
  ASSERT_TRUE(opened.ok) << "stage " << opened.stage << ": " << opened.reason;
  std::uint8_t buffer[kReadSize];

  Clock::time_point start = Clock::now();
  EXPECT_EQ(link_.ReadAvailable(buffer).count, 0u);
  EXPECT_LT(Since(start), milliseconds(50));

  start = Clock::now();
  EXPECT_FALSE(link_.WaitReadable(milliseconds(200)));
  EXPECT_GE(Since(start), milliseconds(190));
  EXPECT_LT(Since(start), milliseconds(1000));
}

// A failed configuration (stages 1 to 4) cannot be provoked here: wine and the
// pseudo-terminal accept every line setting, rate 0 included.
TEST_F(Win32Link, ClosedPortOpensAgain) {
  for (int round = 0; round < 2; ++round) {
    const OpenResult opened = link_.OpenPort(port_, "38400");
    ASSERT_TRUE(opened.ok) << "round " << round << ", stage " << opened.stage << ": " << opened.reason;
    EXPECT_TRUE(link_.IsOpen());
    link_.ClosePort();
    EXPECT_FALSE(link_.IsOpen());
  }
}

TEST_F(Win32Link, MissingPortFailsAtStage0) {
  const OpenResult opened = link_.OpenPort("COM99", "38400");
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.stage, 0);
  EXPECT_NE(opened.reason.find("\\\\.\\COM99"), std::string::npos) << opened.reason;
  EXPECT_FALSE(link_.IsOpen());
}

// Last: the peer is gone afterwards.
TEST_F(Win32Link, PeerThatHangsUpNeitherHangsNorSpins) {
  const OpenResult opened = link_.OpenPort(port_, "38400");
  ASSERT_TRUE(opened.ok) << "stage " << opened.stage << ": " << opened.reason;
  const std::string hang_up = "hang-up";
  link_.WriteAll(reinterpret_cast<const std::uint8_t*>(hang_up.data()), static_cast<std::uint16_t>(hang_up.size()));
  std::this_thread::sleep_for(milliseconds(500));

  std::uint8_t buffer[kReadSize];
  Clock::time_point start = Clock::now();
  // A driver that reports the loss says so with the port's name; one that
  // does not (wine's, for a pseudo-terminal) reads as a quiet line.
  const IoResult read = link_.ReadAvailable(buffer);
  EXPECT_EQ(read.count, 0u);
  if (read.lost) {
    EXPECT_NE(read.reason.find(port_), std::string::npos) << read.reason;
    EXPECT_TRUE(link_.WaitReadable(milliseconds(200)));
  } else {
    EXPECT_FALSE(link_.WaitReadable(milliseconds(200)));
    EXPECT_GE(Since(start), milliseconds(190));
  }
  const std::vector<std::uint8_t> pattern = Pattern();
  start = Clock::now();
  const IoResult written = link_.WriteAll(pattern.data(), static_cast<std::uint16_t>(pattern.size()));
  EXPECT_LT(Since(start), milliseconds(2000));
  if (written.lost) {
    EXPECT_NE(written.reason.find(port_), std::string::npos) << written.reason;
  }
  link_.ClosePort();
}

}  // namespace
}  // namespace pkgflash::serial
