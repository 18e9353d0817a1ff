/*
 * Opens the tool end of a pseudo-terminal the way a serial port is opened, and exchanges frames
 * through it. The constructor opens the path non-blocking, takes an exclusive flock and TIOCEXCL,
 * then switches to raw mode; any failed step closes the descriptor, so ok() reports false. Send
 * pushes a whole buffer through partial writes, and Await feeds what it reads into a Reader until
 * enough packets have arrived.
 */
#pragma once

// The tool's side of a pseudo-terminal, opened the way a serial port is:
// exclusive, raw, non-blocking.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "tests/sim/boot_client.h"

namespace boot_client {

class PortClient {
 public:
  explicit PortClient(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    termios settings{};
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0 || ioctl(fd_, TIOCEXCL) != 0 ||
        tcgetattr(fd_, &settings) != 0) {
      Close();
      return;
    }
    cfmakeraw(&settings);
    if (tcsetattr(fd_, TCSANOW, &settings) != 0) Close();
  }
  ~PortClient() { Close(); }
  // Copies are deleted so that only one object ever closes the descriptor.
  PortClient(const PortClient&) = delete;
  PortClient& operator=(const PortClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Clears the exclusive mode before closing. A second call does nothing because fd_ is then -1.
  void Close() {
    if (fd_ < 0) return;
    ioctl(fd_, TIOCNXCL);
    close(fd_);
    fd_ = -1;
  }

  bool Send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = write(fd_, bytes.data() + done, bytes.size() - done);
      if (put > 0) {
        done += static_cast<std::size_t>(put);
      } else if (put < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        // Waits up to one second for room each time the write would block. A timeout or poll error
        // gives up, possibly with part of the buffer already sent.
        if (poll(&p, 1, 1000) <= 0) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // Reads until `reader` holds `packets` packets or `limit` has passed.
  bool Await(Reader& reader, std::size_t packets, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (reader.packets.size() < packets) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout or error goes round the loop again, where the deadline check ends it.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t buffer[1024];
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got > 0) {
        // Counts every byte read across all Await calls, whether or not it formed a packet.
        bytes_read += static_cast<std::size_t>(got);
        reader.Feed(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        return false;  // the other side has gone
      }
    }
    return true;
  }

  std::size_t bytes_read = 0;

 private:
  int fd_ = -1;
};

}  // namespace boot_client
