#pragma once

// Rates Linux has no Bxxx constant for (250000 baud among them) are set
// through termios2 with BOTHER. Its kernel header clashes with <termios.h>,
// so it lives in a file of its own.

namespace pkgflash::serial {

// Sets `baud` for input and output on the terminal `fd`, leaving the other
// settings as they are, and reads it back. 0 when the line runs at `baud`;
// else the errno of the call that failed, or EINVAL when the driver applied
// another rate (`step` names the call).
int SetAnyRate(int fd, long baud, const char*& step);

}  // namespace pkgflash::serial
