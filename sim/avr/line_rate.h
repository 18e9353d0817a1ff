#pragma once

namespace pkgflash::sim::avr {

// The output rate in baud the terminal `fd` is set to, any rate included
// (termios2: rates without a Bxxx constant are set with BOTHER); 0 when it
// cannot be read.
double LineRateOf(int fd);

}  // namespace pkgflash::sim::avr
