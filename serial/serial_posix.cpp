// The serial link on POSIX terminals (Linux, macOS).
//
// The five stages of OpenPort on this platform:
//   0  open(2) of the device path, then flock(LOCK_EX | LOCK_NB) and TIOCEXCL:
//      no such device, no access, or a port another program holds;
//   1  fcntl(2) F_GETFL/F_SETFL: the descriptor made non-blocking, so that the
//      link alone bounds each read and write (the kernel sizes its own queues);
//   2  none: the read and write time-outs are this file's poll(2) bounds and
//      nothing in the OS is set for them, so this stage cannot fail;
//   3  tcgetattr(3): the device is not a terminal;
//   4  the line settings: a rate the platform cannot set, tcsetattr(3)
//      refusing or not applying 8N1 at that rate (on Linux, a rate without a
//      Bxxx constant: TCSETS2 refusing or not applying it), or the modem lines
//      DTR and RTS refusing to be cleared.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>

#include "serial/linux_any_rate.h"
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "serial/posix_port_path.h"
#include "serial/serial_link.h"

namespace pkgflash::serial {

namespace {

using Clock = std::chrono::steady_clock;

// With flow control off nothing may hold the line back, and at the slowest rate
// of the speed list, 1200 baud, the driver takes a byte every 8.3 ms: a whole
// second in which it takes none means the device is gone or the line is stuck.
constexpr std::chrono::milliseconds kWriteStallLimit{1000};

struct RateCode {
  long baud;
  speed_t code;
};

constexpr RateCode kRates[] = {
    {50, B50},         {75, B75},         {110, B110},     {134, B134},
    {150, B150},       {200, B200},       {300, B300},     {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},   {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400}, {57600, B57600},
    {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
};

bool RateCodeFor(long baud, speed_t& code) {
  for (const auto& rate : kRates) {
    if (rate.baud == baud) {
      code = rate.code;
      return true;
    }
  }
  return false;
}

#ifdef __linux__
// The rates of the front ends' table that Linux has no constant for; the line
// is first set up at kStandInRate and then moved to the rate itself.
bool IsAnyRate(long baud) {
  speed_t code{};
  if (RateCodeFor(baud, code)) return false;
  for (const LineRate& rate : kLineRates) {
    if (rate.baud == baud) return true;
  }
  return false;
}
constexpr speed_t kStandInRate = B38400;
#endif

std::string Reason(const std::string& step, int error) {
  return step + ": " + std::strerror(error);
}

OpenResult Failed(int stage, std::string reason, const std::string& path, int error = 0,
                  OpenFailure failure = OpenFailure::Other) {
  return {false, stage, std::move(reason), failure, error, path};
}

OpenFailure FailureOf(int error) {
  switch (error) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
      return OpenFailure::NoSuchDevice;
    case EACCES:
    case EPERM:
      return OpenFailure::PermissionDenied;
    case EBUSY:  // another program has set TIOCEXCL
      return OpenFailure::Busy;
    default:
      return OpenFailure::Other;
  }
}

#ifdef __linux__
// USB adapters hold received bytes for up to their latency timer (16 ms by
// default) unless the port asks for low latency; at 115200 baud that halves
// the speed of a run made of short replies. Drivers without the setting
// (pseudo-terminals, some adapters) refuse the ioctl, which changes nothing.
void AskForLowLatency(int fd) {
  serial_struct settings{};
  if (::ioctl(fd, TIOCGSERIAL, &settings) != 0) return;
  if ((settings.flags & ASYNC_LOW_LATENCY) != 0) return;
  settings.flags |= ASYNC_LOW_LATENCY;
  (void)::ioctl(fd, TIOCSSERIAL, &settings);
}
#endif

// poll(2) takes whole milliseconds; rounding up keeps a short remainder from
// turning into a busy loop of zero-time polls.
int PollMilliseconds(Clock::duration remaining) {
  if (remaining <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Raw 8N1 without flow control; the receiver is on and modem status lines
// are ignored, so no carrier is needed to read.
void SetRawLine(termios& line) {
  line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                         ICRNL | IXON | IXOFF | IXANY | INPCK);
  line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  line.c_cflag |= static_cast<tcflag_t>(CS8 | CREAD | CLOCAL);
  // One byte satisfies a read; with the descriptor non-blocking an empty queue
  // gives EAGAIN at once.
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
}

bool LineMatches(const termios& applied, speed_t code) {
  const tcflag_t framing = CSIZE | PARENB | CSTOPB | CRTSCTS;
  // An input rate of 0 means "the same as the output rate".
  const speed_t input = cfgetispeed(&applied);
  return cfgetospeed(&applied) == code && (input == code || input == B0) &&
         (applied.c_cflag & framing) == CS8;
}

// Gives up the exclusive claim and closes. Neither result is of use: the port
// is closed either way and the descriptor is never used again.
void Release(int fd) {
  (void)::ioctl(fd, TIOCNXCL);
  (void)::close(fd);
}

}  // namespace

struct SerialLink::Handle {
  int fd = -1;
  long baud = 0;
  std::string path;  // for the reasons given when the port is lost
};

SerialLink::SerialLink() : handle_(std::make_unique<Handle>()) {}

SerialLink::~SerialLink() { ClosePort(); }

bool SerialLink::IsOpen() const { return handle_->fd >= 0; }

OpenResult SerialLink::OpenPort(const std::string& port_name, const std::string& baud_text) {
  ClosePort();  // at most one port open at a time
  const std::string path = PosixPortPath(port_name);

  int fd = -1;
  do {
    // O_NONBLOCK: the open never waits for a modem line.
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    return Failed(0, Reason("open " + path, error), path, error, FailureOf(error));
  }

  // The lock comes first: a port another program holds keeps its own flags,
  // so here the descriptor is only closed.
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    (void)::close(fd);
    if (error == EWOULDBLOCK) {
      return Failed(0, path + " is in use by another program", path, error, OpenFailure::Busy);
    }
    return Failed(0, Reason("flock " + path, error), path, error);
  }

  if (::ioctl(fd, TIOCEXCL) != 0) {
    const int error = errno;
    (void)::close(fd);
    return Failed(0, Reason("TIOCEXCL " + path, error), path, error);
  }

  auto close_and_fail = [fd, &path](int stage, const std::string& step, int error) {
    Release(fd);
    return Failed(stage, Reason(step + " " + path, error), path, error);
  };

  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return close_and_fail(1, "fcntl F_GETFL", errno);
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return close_and_fail(1, "fcntl F_SETFL", errno);
  }

  termios line{};
  if (::tcgetattr(fd, &line) != 0) return close_and_fail(3, "tcgetattr", errno);

  speed_t code{};
  const long baud = ParseBaudText(baud_text);
  bool any_rate = false;
#ifdef __linux__
  any_rate = IsAnyRate(baud);
  if (any_rate) code = kStandInRate;
#endif
  if (!any_rate && !RateCodeFor(baud, code)) {
    Release(fd);
    return Failed(4, "rate " + std::to_string(baud) + " cannot be set on " + path, path);
  }
  if (::cfsetispeed(&line, code) != 0) return close_and_fail(4, "cfsetispeed", errno);
  if (::cfsetospeed(&line, code) != 0) return close_and_fail(4, "cfsetospeed", errno);
  SetRawLine(line);
  int set = -1;
  do {
    set = ::tcsetattr(fd, TCSANOW, &line);
  } while (set != 0 && errno == EINTR);
  if (set != 0) return close_and_fail(4, "tcsetattr", errno);
  // tcsetattr succeeds when any one of the changes took; read them back.
  termios applied{};
  if (::tcgetattr(fd, &applied) != 0) return close_and_fail(4, "tcgetattr", errno);
  if (!LineMatches(applied, code)) {
    Release(fd);
    return Failed(4, "line settings not applied on " + path, path);
  }
#ifdef __linux__
  if (any_rate) {
    const char* step = "";
    const int error = SetAnyRate(fd, baud, step);
    if (error != 0) return close_and_fail(4, std::string(step) + " " + std::to_string(baud) + " baud", error);
  }
#endif

  // DTR and RTS inactive for as long as the port is open. Pseudo-terminals and
  // some adapters have no modem lines and say so with ENOTTY or EINVAL.
  const int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
    return close_and_fail(4, "TIOCMBIC", errno);
  }

#ifdef __linux__
  AskForLowLatency(fd);
#endif
  handle_->fd = fd;
  handle_->baud = baud;
  handle_->path = path;
  OpenResult opened;
  opened.ok = true;
  opened.path = path;
  return opened;
}

IoResult SerialLink::WriteAll(const std::uint8_t* bytes, std::uint16_t count) {
  IoResult result;
  if (!IsOpen()) return result;
  const int fd = handle_->fd;
  auto lost = [&](const std::string& reason) {
    result.lost = true;
    result.reason = reason;
    return result;
  };
  auto last_progress = Clock::now();
  while (result.count < count) {
    const ssize_t n = ::write(fd, bytes + result.count, count - result.count);
    if (n > 0) {
      result.count += static_cast<std::size_t>(n);
      last_progress = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EIO, ENXIO and the like: the device or the other side has gone.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return lost(Reason("write " + handle_->path, errno));
    }
    // The driver's queue is full: wait for room, but not past the stall limit.
    // A stall alone is no proof that the port has gone; the frame counts as
    // sent and the run's resends decide.
    const int wait_ms = PollMilliseconds(last_progress + kWriteStallLimit - Clock::now());
    if (wait_ms == 0) return result;
    pollfd ready{fd, POLLOUT, 0};
    const int r = ::poll(&ready, 1, wait_ms);
    if (r < 0 && errno != EINTR) return lost(Reason("poll " + handle_->path, errno));
    if (r > 0 && (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return lost("write " + handle_->path + ": the line has hung up");
    }
  }
  // The bytes are in the driver's queue: the line takes them from there while
  // the caller reads its other ports (QueuedTime says for how long).
  return result;
}

std::chrono::microseconds SerialLink::QueuedTime() const {
  if (!IsOpen() || handle_->baud <= 0) return std::chrono::microseconds(0);
  int queued = 0;
  // A driver that cannot count its queue (a pseudo-terminal counts 0) has sent it all.
  if (::ioctl(handle_->fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(static_cast<long long>(queued) * 10 * 1000000 / handle_->baud);
}

IoResult SerialLink::ReadAvailable(std::uint8_t* buffer) {
  IoResult result;
  if (!IsOpen()) return result;
  for (;;) {
    const ssize_t n = ::read(handle_->fd, buffer, kReadSize);
    if (n > 0) {
      result.count = static_cast<std::size_t>(n);
      return result;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: nothing has arrived yet.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return result;
    // A non-blocking read of a terminal gives 0 only at end of file: the line
    // has hung up. EIO, ENXIO and the like: the device, or the other side of a
    // pseudo-terminal, has gone.
    result.lost = true;
    result.reason = n == 0 ? "read " + handle_->path + ": the line has hung up"
                           : Reason("read " + handle_->path, errno);
    return result;
  }
}

bool SerialLink::WaitReadable(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  if (!IsOpen()) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
  for (;;) {
    pollfd ready{handle_->fd, POLLIN, 0};
    const int r = ::poll(&ready, 1, PollMilliseconds(deadline - Clock::now()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    // Readable, or hung up: in either case the read says what there is (the
    // bytes still queued, then the loss).
    return true;
  }
}

std::string DeviceIdentity(const std::string& port_name) {
  struct stat st {};
  // stat follows symbolic links: /dev/serial/by-id names meet their tty.
  if (::stat(PosixPortPath(port_name).c_str(), &st) != 0) return {};
  if (S_ISCHR(st.st_mode)) return "rdev:" + std::to_string(static_cast<unsigned long long>(st.st_rdev));
  return "file:" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

int SerialLink::ReadinessDescriptor() const { return handle_->fd; }

void WaitAnyReadable(const std::vector<Port*>& ports, std::chrono::milliseconds limit,
                     std::vector<bool>& ready) {
  ready.assign(ports.size(), false);
  std::vector<pollfd> waits;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const int fd = ports[i]->ReadinessDescriptor();
    if (fd < 0) continue;
    waits.push_back(pollfd{fd, POLLIN, 0});
    index.push_back(i);
  }
  const bool others = waits.size() < ports.size();
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (waits.empty()) {
      std::this_thread::sleep_until(deadline);
      break;
    }
    const int r = ::poll(waits.data(), waits.size(), PollMilliseconds(deadline - Clock::now()));
    if (r < 0 && errno == EINTR) {
      if (Clock::now() >= deadline) break;
      continue;
    }
    // Any other failure of poll (EINVAL, ENOMEM) is one of ours: each port's
    // own read then says what there is.
    if (r < 0) {
      for (const std::size_t i : index) ready[i] = true;
      return;
    }
    for (std::size_t k = 0; k < waits.size(); ++k) {
      // Readable, or hung up: the read says which.
      if (waits[k].revents != 0) ready[index[k]] = true;
    }
    break;
  }
  if (!others) return;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (ports[i]->ReadinessDescriptor() < 0) ready[i] = ports[i]->WaitReadable(std::chrono::milliseconds(0));
  }
}

void SerialLink::ClosePort() {
  if (!IsOpen()) return;
  // What is still queued for the line is dropped: nobody will read its
  // reply, and a close would otherwise wait for a slow line to carry it.
  (void)::tcflush(handle_->fd, TCOFLUSH);
  Release(handle_->fd);
  handle_->fd = -1;
}

}  // namespace pkgflash::serial
