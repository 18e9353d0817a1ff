/*
 * Creates a pseudo-terminal pair. The master is made non-blocking and close-on-exec, and a
 * descriptor of the slave side is held open in raw mode. Open closes any earlier pair first. On
 * each failing step, Failure records the step with errno's text and Close releases whatever was
 * already opened. UnreadByTool asks the held slave how much input is pending.
 */
#include "sim/pseudo_terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pkgflash::sim {

namespace {

std::string Failure(const char* step) {
  // Reads errno at call time, so it must be called right after the failing call.
  return std::string(step) + ": " + std::strerror(errno);
}

}  // namespace

PseudoTerminal::~PseudoTerminal() { Close(); }

bool PseudoTerminal::Open(std::string& error) {
  Close();
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) {
    error = Failure("posix_openpt");
    return false;
  }
  // name stays null if any of the three steps fails, so one check below handles them all.
  const char* name = nullptr;
  if (grantpt(master_) != 0) {
    error = Failure("grantpt");
  } else if (unlockpt(master_) != 0) {
    error = Failure("unlockpt");
  } else if ((name = ptsname(master_)) == nullptr) {
    error = Failure("ptsname");
  }
  if (name == nullptr) {
    Close();
    return false;
  }
  slave_path_ = name;

  // F_SETFL adds O_NONBLOCK while keeping the existing status flags; close-on-exec is a descriptor
  // flag and needs F_SETFD.
  const int flags = fcntl(master_, F_GETFL);
  if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0 ||
      fcntl(master_, F_SETFD, FD_CLOEXEC) != 0) {
    error = Failure("fcntl on the pseudo-terminal");
    Close();
    return false;
  }

  held_slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (held_slave_ < 0) {
    error = Failure(("open " + slave_path_).c_str());
    Close();
    return false;
  }
  termios settings{};
  if (tcgetattr(held_slave_, &settings) != 0) {
    error = Failure("tcgetattr");
    Close();
    return false;
  }
  cfmakeraw(&settings);
  if (tcsetattr(held_slave_, TCSANOW, &settings) != 0) {
    error = Failure("tcsetattr");
    Close();
    return false;
  }
  return true;
}

int PseudoTerminal::UnreadByTool() const {
  int count = 0;
  // FIONREAD on the held slave counts bytes the master wrote that the slave side has not yet read.
  if (held_slave_ < 0 || ioctl(held_slave_, FIONREAD, &count) != 0) return -1;
  return count;
}

void PseudoTerminal::Close() {
  // The master first: from then on the tool's side reads as hung up.
  if (master_ >= 0) {
    close(master_);
    // Resetting to -1 makes a second Close, such as the one in the destructor, do nothing.
    master_ = -1;
  }
  if (held_slave_ >= 0) {
    close(held_slave_);
    held_slave_ = -1;
  }
}

}  // namespace pkgflash::sim
