/*
 * Sets a rate with no B constant on a Linux tty through termios2. It reads the current settings,
 * puts BOTHER in place of the rate bits for both directions, and writes them back, retrying when a
 * signal interrupts the write. It then reads the settings back and compares. `step` names the last
 * call tried, so a nonzero return can be reported against it.
 */
#include "serial/linux_any_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace pkgflash::serial {

int SetAnyRate(int fd, long baud, const char*& step) {
  termios2 line{};
  step = "TCGETS2";
  if (::ioctl(fd, TCGETS2, &line) != 0) return errno;
  // `CBAUD << IBSHIFT` is the input-rate field; both fields are cleared before BOTHER goes in.
  line.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  line.c_cflag |= static_cast<tcflag_t>(BOTHER | (BOTHER << IBSHIFT));
  line.c_ispeed = static_cast<speed_t>(baud);
  line.c_ospeed = static_cast<speed_t>(baud);
  step = "TCSETS2";
  int set = -1;
  do {
    set = ::ioctl(fd, TCSETS2, &line);
  } while (set != 0 && errno == EINTR);
  if (set != 0) return errno;
  // Like tcsetattr, the call succeeds when the driver rounded the rate.
  termios2 applied{};
  step = "TCGETS2";
  if (::ioctl(fd, TCGETS2, &applied) != 0) return errno;
  step = "TCSETS2 (rate not applied)";
  const speed_t input = applied.c_ispeed;
  // An input speed of 0 is accepted, since in termios it means the input rate follows the output
  // rate.
  if ((applied.c_cflag & CBAUD) != BOTHER || applied.c_ospeed != static_cast<speed_t>(baud) ||
      (input != 0 && input != static_cast<speed_t>(baud))) {
    return EINVAL;
  }
  return 0;
}

}  // namespace pkgflash::serial
