// `pkgflash doctor` end to end: the built command against a simulated
// product, a port that is not there, one another process holds, one the user
// may not open, and a line that only echoes.
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "sim/simulated_product.h"
#include "tests/cli/child_process.h"
#include "tests/package/package_bytes.h"
#include "tests/serial/pty_peer.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Returns the first element of the report's "checks" array whose "check" field equals name, or
// nullptr if none does. The pointer points into report, so it stays valid only while that json
// object lives. at() throws if the report has no "checks" key, and gtest counts the throw as a
// test failure.
const json* CheckNamed(const json& report, const std::string& name) {
  for (const json& check : report.at("checks")) {
    if (check.at("check") == name) return &check;
  }
  return nullptr;
}

// Every test gets its own ScratchDir. Package always writes the same file name, so each call
// replaces the previous package at the same path before the run that uses it.
class DoctorCommand : public ::testing::Test {
 protected:
  // A package of controllers 0x11, ... with small images.
  std::string Package(const std::vector<std::uint8_t>& ids) {
    // The header's entry count comes from ids.size(), and entry i is built from ids[i]. So {0x11,
    // 0x33} declares two entries, and 0x33 is entry 1 in the doctor's zero-based numbering.
    PackageBytes package;
    package.Header("demo", static_cast<std::uint32_t>(ids.size()));
    for (const std::uint8_t id : ids) package.Entry(id, "ctrl", 300, id);
    return scratch_.Write("product.pkg", package.bytes).string();
  }
  // EXPECT rather than ASSERT, because this helper returns a value. On empty output the
  // expectation prints stderr first, and json::parse then throws, which fails the test.
  static json Parse(const ProcessResult& result) {
    EXPECT_FALSE(result.out.empty()) << result.err;
    return json::parse(result.out);
  }

  ScratchDir scratch_;
};

TEST_F(DoctorCommand, FindsTheControllerThatAnswersAndTheOneThatDoesNot) {
  // fill sets every byte of the id to 0x11. The report's hex form of that id is 32 '1' digits, and
  // it matches the id of the entry Package({0x11}) builds.
  sim::TargetId answering;
  answering.fill(0x11);
  sim::FaultOptions at_115200;
  // The simulator answers only at this rate, so the doctor has to try rates and find 115200.
  at_115200.answer_only_at_baud = 115200;
  sim::SimulatedProduct product({answering}, at_115200);
  std::string error;
  // Start has to succeed before port_path() names a line that anyone holds.
  ASSERT_TRUE(product.Start(&error)) << error;

  // Every controller answers: every check passes.
  const ProcessResult fine = RunPkgflash({"doctor", "--port", product.port_path(), "--package", Package({0x11})});
  // Exit status 0 means every check passed. This run has no --json, so the human-readable text is
  // matched.
  EXPECT_EQ(fine.exit_status, 0) << fine.out << fine.err;
  EXPECT_NE(fine.out.find("every check passed"), std::string::npos) << fine.out;
  EXPECT_NE(fine.out.find("answers at 115200 baud, revision 2, with the 32-bit check"), std::string::npos)
      << fine.out;

  // A controller whose bootloader runs at another rate is found at it; this
  // one is of the revision-2 bootloaders without the 32-bit check.
  sim::FaultOptions at_9600;
  at_9600.answer_only_at_baud = 9600;
  // check32 = false stands for a bootloader without the 32-bit check, which the JSON reports as
  // "check32": false.
  at_9600.check32 = false;
  sim::SimulatedProduct slower({answering}, at_9600);
  ASSERT_TRUE(slower.Start(&error)) << error;
  const ProcessResult found =
      RunPkgflash({"doctor", "--port", slower.port_path(), "--package", Package({0x11}), "--json"});
  EXPECT_EQ(found.exit_status, 0) << found.out << found.err;
  // The first answer found is the 9600 one, because the second product answers at no other rate.
  EXPECT_EQ(Parse(found).at("answers").at(0).at("baud"), 9600) << found.out;
  EXPECT_EQ(Parse(found).at("answers").at(0).at("check32"), false) << found.out;

  // Entry 1's controller is not on the line: every rate is tried for it.
  const ProcessResult result =
      RunPkgflash({"doctor", "--port", product.port_path(), "--package", Package({0x11, 0x33}), "--json"});
  // Exit status 1 means the arguments were fine but a check failed; usage errors end in 2, as the
  // next test shows.
  EXPECT_EQ(result.exit_status, 1) << result.err;
  const json report = Parse(result);
  EXPECT_EQ(report.at("port"), product.port_path());
  // Every line-level check passes with a null hint, so the failure stays confined to "answers".
  for (const char* name : {"exists", "permission", "in-use", "latency", "echo"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(CheckNamed(report, name), nullptr);
    EXPECT_EQ(CheckNamed(report, name)->at("ok"), true) << CheckNamed(report, name)->dump();
    EXPECT_TRUE(CheckNamed(report, name)->at("hint").is_null());
  }
  const json* answers = CheckNamed(report, "answers");
  ASSERT_NE(answers, nullptr);
  EXPECT_EQ(answers->at("ok"), false);
  // Only the start of the rate list is matched, 115200 then 1200. The silent target 0x33 appears
  // as 32 '3' digits.
  EXPECT_NE(answers->at("detail").get<std::string>().find("entry 1 \"ctrl\" (target " + std::string(32, '3') +
                                                           ") answers at no rate (115200, 1200,"),
            std::string::npos)
      << answers->dump();
  EXPECT_TRUE(answers->at("hint").is_string());
  // The array lists only the entries that answered, so 0x33 is absent. The whole array is
  // compared, so any added field or entry fails the test.
  EXPECT_EQ(report.at("answers"), json::parse(R"([{"entry":0,"target_id":")" + std::string(32, '1') +
                                              R"(","baud":115200,"revision":2,"check32":true}])"));
  // The simulator never sends back what it receives, so no echo is reported.
  EXPECT_EQ(report.at("echo"), false);
  // The simulator holds its end of the line open, as a product's own process would not: named, not a fault.
  EXPECT_NE(CheckNamed(report, "in-use")->at("detail").get<std::string>().find("not locked, but open in PID " +
                                                                               std::to_string(::getpid())),
            std::string::npos)
      << CheckNamed(report, "in-use")->dump();
}

TEST_F(DoctorCommand, APortThatIsNotThere) {
  // One path that does not exist and one well-formed usb: name that no port has. Both reach the
  // doctor instead of being rejected as usage errors.
  for (const char* port : {"/dev/pkgflash-no-such-port", "usb:fff0:fff0"}) {
    SCOPED_TRACE(port);
    const ProcessResult result = RunPkgflash({"doctor", "--port", port, "--package", Package({0x11}), "--json"});
    EXPECT_EQ(result.exit_status, 1) << result.err;
    const json report = Parse(result);
    // Only "exists" and "answers" are reported, because the other line checks need a port to look
    // at. The ASSERT also keeps the [0] and [1] indexing below within bounds.
    ASSERT_EQ(report.at("checks").size(), 2u) << report.dump();
    EXPECT_EQ(report.at("checks")[0].at("check"), "exists");
    EXPECT_EQ(report.at("checks")[0].at("ok"), false);
    EXPECT_NE(report.at("checks")[0].at("hint").get<std::string>().find("pkgflash ports"), std::string::npos);
    EXPECT_EQ(report.at("checks")[1].at("check"), "answers");
    EXPECT_EQ(report.at("checks")[1].at("ok"), false);
    EXPECT_TRUE(report.at("answers").empty());
  }
  // Usage errors stay usage errors.
  EXPECT_EQ(RunPkgflash({"doctor"}).exit_status, 2);
  EXPECT_EQ(RunPkgflash({"doctor", "--port", "usb:12:34"}).exit_status, 2);
  EXPECT_EQ(RunPkgflash({"doctor", "--port", ""}).exit_status, 2);
}

TEST_F(DoctorCommand, APortAnotherProcessHolds) {
  serial::testing::PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  // flock(1) holds the lock itself while its command runs, as pkgflash and
  // many terminal programs hold a port.
  ChildProcess holder("/usr/bin/flock", {peer.path(), "sleep", "30"});
  bool locked = false;
  // Polls /proc/locks up to 200 times, 10 ms apart, about 2 s in all. Without this wait the doctor
  // could start before flock takes the lock and see a free port.
  for (int i = 0; i < 200 && !locked; ++i) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) locked = locked || line.find(" " + std::to_string(holder.pid()) + " ") != std::string::npos;
    if (!locked) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(locked);
  // No --package is given, so the doctor has no entries to probe.
  const ProcessResult result = RunPkgflash({"doctor", "--port", peer.path(), "--json"});
  EXPECT_EQ(result.exit_status, 1) << result.err;
  const json report = Parse(result);
  const json* in_use = CheckNamed(report, "in-use");
  ASSERT_NE(in_use, nullptr);
  EXPECT_EQ(in_use->at("ok"), false);
  // The detail names the kind of lock, the holder's PID and its process name; the holder is flock
  // itself.
  EXPECT_NE(in_use->at("detail").get<std::string>().find("locked (flock) by PID " + std::to_string(holder.pid()) +
                                                         " (flock)"),
            std::string::npos)
      << in_use->dump();
  EXPECT_TRUE(in_use->at("hint").is_string());
}

TEST_F(DoctorCommand, APortTheUserMayNotOpen) {
  serial::testing::PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  ProcessResult result;
  // Root passes the permission check on any file, so the test drops to uid and gid 65534 with no
  // supplementary groups. It makes the pty root:dialout 0660, so that user cannot open it.
  if (::geteuid() == 0) {
    // Root may open anything: the doctor runs as nobody, and the port is the
    // group dialout's, as a USB adapter's is.
    const group* dialout = ::getgrnam("dialout");
    if (dialout == nullptr) GTEST_SKIP() << "this machine has no group dialout";
    ASSERT_EQ(::chown(peer.path().c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(::chmod(peer.path().c_str(), 0660), 0);
    // test::Run is used because setpriv, not pkgflash, is the program started; kPkgflash is passed
    // as setpriv's command.
    result = test::Run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", kPkgflash, "doctor",
                                      "--port", peer.path(), "--json"});
  } else {
    // Mode 0 leaves no permission bits at all, so even the pty's owner cannot open it.
    ASSERT_EQ(::chmod(peer.path().c_str(), 0), 0);
    result = RunPkgflash({"doctor", "--port", peer.path(), "--json"});
  }
  EXPECT_EQ(result.exit_status, 1) << result.err;
  const json report = Parse(result);
  const json* permission = CheckNamed(report, "permission");
  ASSERT_NE(permission, nullptr);
  EXPECT_EQ(permission->at("ok"), false) << permission->dump();
  ASSERT_TRUE(permission->at("hint").is_string());
  // The exact detail and hint are checked only where the test set the owner, group and mode
  // itself. 0660 on a character device shows as crw-rw----.
  if (::geteuid() == 0) {
    EXPECT_NE(permission->at("detail").get<std::string>().find("crw-rw----, owner root, group dialout"),
              std::string::npos)
        << permission->dump();
    EXPECT_NE(permission->at("hint").get<std::string>().find("sudo adduser nobody dialout"), std::string::npos)
        << permission->dump();
  }
}

TEST_F(DoctorCommand, ALineThatOnlyEchoes) {
  serial::testing::PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  std::atomic<bool> stop{false};
  // The thread plays a line that only sends back every byte it receives, until stop is set.
  std::thread echo([&] {
    std::uint8_t bytes[1024];
    while (!stop) {
      pollfd ready{peer.fd(), POLLIN, 0};
      // A timeout, an error, or a return without POLLIN, such as only a hang-up, all lead to a
      // short sleep and another poll, so the loop does not spin.
      if (::poll(&ready, 1, 20) <= 0 || (ready.revents & POLLIN) == 0) {
        // Nobody has the line open between the doctor's opens.
        std::this_thread::sleep_for(5ms);
        continue;
      }
      const ssize_t n = ::read(peer.fd(), bytes, sizeof bytes);
      // Writes back exactly the n bytes read; a short or failed write ends the thread. A read of 0
      // or less just loops.
      if (n > 0 && ::write(peer.fd(), bytes, static_cast<std::size_t>(n)) != n) break;
    }
  });
  const ProcessResult result = RunPkgflash({"doctor", "--port", peer.path(), "--package", Package({0x11}), "--json"});
  // Set only after the doctor has exited, so the echo serves every open it makes. The thread sees
  // the flag within one poll timeout plus the sleep, about 25 ms.
  stop = true;
  echo.join();
  EXPECT_EQ(result.exit_status, 1) << result.err;
  const json report = Parse(result);
  // The doctor reports the echo and does not take its own echoed probe for an answer, so "answers"
  // stays empty.
  EXPECT_EQ(report.at("echo"), true);
  EXPECT_TRUE(report.at("answers").empty());
  const json* echoed = CheckNamed(report, "echo");
  ASSERT_NE(echoed, nullptr);
  EXPECT_EQ(echoed->at("ok"), false);
  EXPECT_NE(echoed->at("hint").get<std::string>().find("half-duplex"), std::string::npos) << echoed->dump();
}

}  // namespace
}  // namespace pkgflash::test
