// The hint after a failed open, for each kind of failure. The lack of rights
// is also seen for real in the serial tests (a child that gave up root).
#include "cli/open_failure_hint.h"

#include <gtest/gtest.h>
#include <grp.h>

namespace pkgflash::cli {
namespace {

// Every case fails on the same path, so each expected hint names /dev/ttyUSB0.
serial::OpenResult Failed(serial::OpenFailure failure) {
  serial::OpenResult result;
  result.failure = failure;
  result.path = "/dev/ttyUSB0";
  return result;
}

// The group and port list arguments matter only for the failure kinds that use them: with Other,
// the hint is empty even though a group and a port are given. A listed port is shown as its device
// with vendor:product in parentheses.
TEST(OpenFailureHint, TellsWhatToDoForEachKind) {
  serial::PortInfo adapter;
  adapter.device = "/dev/ttyACM0";
  adapter.vendor_id = "2341";
  adapter.product_id = "0043";
  const struct {
    const char* name;
    serial::OpenFailure failure;
    std::string group;
    std::vector<serial::PortInfo> ports;
    std::string hint;
  } cases[] = {
      {"permission, group known", serial::OpenFailure::PermissionDenied, "dialout", {},
       "hint: this user may not open /dev/ttyUSB0, which belongs to the group \"dialout\": add the user to it "
       "(sudo usermod -aG dialout $USER), then log out and in again for it to take effect"},
      {"permission, group unknown", serial::OpenFailure::PermissionDenied, "", {},
       "hint: this user may not open /dev/ttyUSB0; ask for access to it (see who may: ls -l /dev/ttyUSB0)"},
      {"busy", serial::OpenFailure::Busy, "", {},
       "hint: another program holds /dev/ttyUSB0 (a terminal program, a modem manager, another pkgflash); "
       "close it and try again"},
      {"missing, other ports exist", serial::OpenFailure::NoSuchDevice, "", {adapter},
       "hint: there is no /dev/ttyUSB0; the serial ports of this machine are:\n  /dev/ttyACM0 (2341:0043)"},
      {"missing, no port at all", serial::OpenFailure::NoSuchDevice, "", {},
       "hint: there is no /dev/ttyUSB0, and this machine shows no serial port (pkgflash ports): is the adapter "
       "plugged in?"},
      {"other failure: the reason alone", serial::OpenFailure::Other, "dialout", {adapter}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenFailureHint(Failed(c.failure), c.group, c.ports), c.hint);
  }
}

// DeviceGroup returns the name of the group that owns the device, and an empty string for a path
// that does not exist. The test assumes /dev/null is owned by group id 0 and compares against
// whatever name this system gives that group.
TEST(OpenFailureHint, NamesTheGroupThatOwnsTheDevice) {
  const group* owner = ::getgrgid(0);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(DeviceGroup("/dev/null"), owner->gr_name);  // root's group owns /dev/null
  EXPECT_EQ(DeviceGroup("/dev/pkgflash-no-such-port"), "");
}

}  // namespace
}  // namespace pkgflash::cli
