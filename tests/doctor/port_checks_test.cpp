// The doctor's verdicts on a port: the rights a user has on a device file,
// and the checks of a real pseudo-terminal seen through a made-up sysfs and
// lock folder.
#include "doctor/port_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/package/package_bytes.h"
#include "tests/serial/pty_peer.h"

namespace pkgflash::doctor {
namespace {

namespace fs = std::filesystem;

// Returns the first check with that name, or nullptr. Several tests dereference the result
// directly, so they rely on the check being there.
const Check* Find(const std::vector<Check>& checks, const std::string& name) {
  for (const Check& check : checks) {
    if (check.name == name) return &check;
  }
  return nullptr;
}

// FileRights reads as mode, owner id, owner name, group id and group name; UserView as id, name
// and group ids. For the owner, only the owner bits count even when the group has rights; for a
// group member, only the group bits count; root passes even with mode 0000.
TEST(PermissionCheck, TheFirstClassTheUserIsInDecides) {
  const FileRights dialout{0660, 0, "root", 20, "dialout"};
  const struct {
    const char* what;
    FileRights rights;
    UserView user;
    bool ok;
    const char* hint;  // a part of it, when it fails
  } cases[] = {
      {"root opens anything", {0000, 5, "x", 5, "x"}, {0, "root", {0}}, true, ""},
      {"a member of the group", dialout, {1000, "anna", {1000, 20}}, true, ""},
      {"not in the group", dialout, {1000, "anna", {1000}}, false, "sudo adduser anna dialout"},
      {"the owner without rights, though the group has them", {0060, 1000, "anna", 20, "dialout"},
       {1000, "anna", {1000, 20}}, false, "udev rule"},
      {"the group may only write", {0620, 0, "root", 5, "tty"}, {1000, "anna", {1000}}, false,
       "the group tty may not use it either"},
      {"anyone may", {0666, 0, "root", 20, "dialout"}, {1000, "anna", {1000}}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each verdict, pass or fail, names the check "permission", and its detail names the file's
    // group.
    const Check check = PermissionCheck("/dev/ttyUSB0", c.rights, c.user);
    EXPECT_EQ(check.name, "permission");
    EXPECT_EQ(check.ok, c.ok) << check.detail;
    EXPECT_NE(check.detail.find(", group " + c.rights.group), std::string::npos) << check.detail;
    if (c.ok) {
      EXPECT_FALSE(check.hint);
    } else {
      ASSERT_TRUE(check.hint);
      // A failing verdict must give a hint that contains the case's text; a passing one gives
      // none.
      EXPECT_NE(check.hint->find(c.hint), std::string::npos) << *check.hint;
    }
  }
  // The mode is shown in ls form: 0660 on a character device reads "crw-rw----".
  EXPECT_NE(PermissionCheck("/dev/ttyUSB0", dialout, {1000, "anna", {1000}}).detail.find("crw-rw----"),
            std::string::npos);
}

// Uses a real pseudo-terminal, while sysfs, /dev and the lock folder are directories under the
// scratch folder that the tests fill in.
class MadeUpMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok());
    machine_.sys = scratch_.path() / "sys";
    machine_.dev = scratch_.path() / "dev";
    machine_.lock_folders = {scratch_.path() / "lock"};
    fs::create_directories(machine_.lock_folders.front());
    // The pty's base name is the key for both its sysfs folder and its LCK.. lock file.
    name_ = fs::path(peer_.path()).filename().string();
  }
  void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  void LatencyTimer(const std::string& value) {
    Write(machine_.sys / "class/tty" / name_ / "device/latency_timer", value + "\n");
  }

  test::ScratchDir scratch_;
  serial::testing::PtyPeer peer_;
  MachineView machine_;
  std::string name_;
};

TEST_F(MadeUpMachine, ALatencyTimerAbove1MsNamesTheUdevRule) {
  const struct {
    const char* value;  // empty: the driver has none
    bool ok;
  } cases[] = {{"", true}, {"1", true}, {"16", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (*c.value != '\0') LatencyTimer(c.value);
    // The pty's path serves as both the first and the second argument here.
    const std::vector<Check> checks = CheckPort(peer_.path(), peer_.path(), machine_);
    const Check* latency = Find(checks, "latency");
    ASSERT_NE(latency, nullptr);
    EXPECT_EQ(latency->ok, c.ok) << latency->detail;
    if (!c.ok) {
      EXPECT_NE(latency->detail.find("16 ms"), std::string::npos) << latency->detail;
      ASSERT_TRUE(latency->hint);
      // The hint must contain machine_.latency_rule, which SetUp never sets, so it is the
      // MachineView's default.
      EXPECT_NE(latency->hint->find(machine_.latency_rule), std::string::npos) << *latency->hint;
    }
  }
}

TEST_F(MadeUpMachine, ThePortExistsAndIsFreeUntilALockFileOfALiveProcessHoldsIt) {
  std::vector<Check> checks = CheckPort(peer_.path(), peer_.path(), machine_);
  // A present pty yields four checks, with "exists" first.
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0].name, "exists");
  EXPECT_TRUE(checks[0].ok);
  // The made-up /dev holds no by-id or by-path links, so both read "none".
  EXPECT_NE(checks[0].detail.find("by-id none; by-path none"), std::string::npos) << checks[0].detail;
  EXPECT_TRUE(Find(checks, "in-use")->ok) << Find(checks, "in-use")->detail;

  // A lock file of a process that has ended is no lock.
  Write(machine_.lock_folders.front() / ("LCK.." + name_), "999999999\n");
  EXPECT_TRUE(Find(CheckPort(peer_.path(), peer_.path(), machine_), "in-use")->ok);
  // The test's own PID, live and padded with leading spaces, must be read past the spaces, hold
  // the port, and be named in the detail.
  Write(machine_.lock_folders.front() / ("LCK.." + name_), "      " + std::to_string(::getpid()) + "\n");
  checks = CheckPort(peer_.path(), peer_.path(), machine_);
  const Check* in_use = Find(checks, "in-use");
  EXPECT_FALSE(in_use->ok);
  EXPECT_NE(in_use->detail.find("PID " + std::to_string(::getpid())), std::string::npos) << in_use->detail;
  EXPECT_TRUE(in_use->hint);
}

TEST_F(MadeUpMachine, AMissingPortOrAFileIsNoPort) {
  const std::string missing = (scratch_.path() / "ttyUSB9").string();
  // A path that does not exist stops after the first check: only one verdict, carrying the
  // system's error text and a hint toward `pkgflash ports`.
  std::vector<Check> checks = CheckPort("ttyUSB9", missing, machine_);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_FALSE(checks[0].ok);
  EXPECT_NE(checks[0].detail.find("No such file or directory"), std::string::npos) << checks[0].detail;
  EXPECT_NE(checks[0].hint->find("pkgflash ports"), std::string::npos);

  // An empty regular file also stops at the first check, this time because it is not a character
  // device.
  Write(scratch_.path() / "file", "");
  checks = CheckPort("file", (scratch_.path() / "file").string(), machine_);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_FALSE(checks[0].ok);
  EXPECT_NE(checks[0].detail.find("not a character device"), std::string::npos) << checks[0].detail;
}

}  // namespace
}  // namespace pkgflash::doctor
