/*
 * Checks that PosixPortPath turns COMn with n from 1 up into /dev/ttyS(n-1) and keeps names with a
 * slash, and that any other name goes under /dev.
 */
#include "serial/posix_port_path.h"

#include <gtest/gtest.h>

namespace pkgflash::serial {
namespace {

TEST(PosixPortPath, NamesToDevices) {
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"COM1", "/dev/ttyS0"},       {"COM32", "/dev/ttyS31"},    {"COM40", "/dev/ttyS39"},
      {"/dev/pts/7", "/dev/pts/7"}, {"./link", "./link"},        {"ttyUSB0", "/dev/ttyUSB0"},
      {"COM0", "/dev/COM0"},        {"com1", "/dev/com1"},       {"COM", "/dev/COM"},
      {"COM1x", "/dev/COM1x"},      {" COM1", "/dev/ COM1"},
  };
  for (const auto& c : cases) {
    // COM32 gives ttyS31 because the number drops by one.
    EXPECT_EQ(PosixPortPath(c.name), c.path) << c.name;
  }
}

}  // namespace
}  // namespace pkgflash::serial
