// Apart from avr_product.cpp: the kernel's termios2 header clashes with
// <termios.h>.
#include "sim/avr/line_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace pkgflash::sim::avr {

double LineRateOf(int fd) {
  termios2 line{};
  if (::ioctl(fd, TCGETS2, &line) != 0) return 0;
  // The kernel keeps c_ospeed for every rate, a Bxxx one too.
  return static_cast<double>(line.c_ospeed);
}

}  // namespace pkgflash::sim::avr
