/*
 * Opens a pseudo-terminal master for tests and keeps the slave's path, so the code under test
 * opens that path like a serial device while the test reads and writes the master through fd().
 * Setup failures are silent, so tests check ok() first.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pkgflash::serial::testing {

// The device side of a pseudo-terminal: the link opens `path()`, the test
// reads and writes the other end.
class PtyPeer {
 public:
  PtyPeer() {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // On a failed grant or unlock, fd_ stays open but path_ stays empty, so ok() is false and the
    // destructor still closes it.
    if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) return;
    const char* name = ::ptsname(fd_);
    if (name != nullptr) path_ = name;
  }
  ~PtyPeer() { HangUp(); }
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  bool ok() const { return fd_ >= 0 && !path_.empty(); }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  bool Write(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      // A zero or failed write returns false rather than looping forever.
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads until `count` bytes have come or nothing comes for `quiet`.
  std::vector<std::uint8_t> Read(std::size_t count, std::chrono::milliseconds quiet) {
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[4096];
    while (out.size() < count) {
      pollfd ready{fd_, POLLIN, 0};
      // The quiet wait restarts for each chunk, and one read may take up to 4096 bytes, so the
      // result can run past count.
      if (::poll(&ready, 1, static_cast<int>(quiet.count())) <= 0) break;
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  }

  void HangUp() {
    // Setting fd_ to -1 keeps the destructor from closing it a second time.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

inline std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // i * 7 alone repeats every 256 bytes, and adding i / 251 shifts the later cycles; i = 251 gives
  // (1757 + 1) & 0xFF = 222.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
  return out;
}

}  // namespace pkgflash::serial::testing
