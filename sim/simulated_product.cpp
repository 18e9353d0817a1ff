#include "sim/simulated_product.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pkgflash::sim {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// A byte on the line is a start bit, 8 data bits and a stop bit.
nanoseconds ByteTime(unsigned baud) { return nanoseconds{10'000'000'000LL / baud}; }

// The rate the tool's side of the pseudo-terminal is set to (its settings
// are the master's too); 0 when it cannot be read or is not a common rate.
unsigned ToolRate(int master_fd) {
  termios line{};
  if (tcgetattr(master_fd, &line) != 0) return 0;
  static constexpr struct {
    speed_t code;
    unsigned baud;
  } kRates[] = {{B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},
                {B19200, 19200},   {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
                {B230400, 230400}, {B460800, 460800}, {B500000, 500000}, {B921600, 921600},
                {B1000000, 1000000}};
  const speed_t code = cfgetospeed(&line);
  for (const auto& rate : kRates) {
    if (rate.code == code) return rate.baud;
  }
  return 0;
}

// Paced writes go out in slices of about 2 ms of line time, so that a reader
// sees bytes arrive over time without a write per byte.
std::size_t SliceBytes(unsigned baud) { return std::max<std::size_t>(1, baud / 10 / 500); }

// Books `count` bytes on one direction of the line, whose previous byte ends
// at `line_free`, and returns when the last of them has crossed. New bytes
// start no earlier than now; bytes that `follow` others of the same stream
// start right after them unless the line has been idle for a while, so that
// our own late wake-ups between slices do not add up.
Clock::time_point Book(Clock::time_point& line_free, std::size_t count, unsigned baud,
                       bool follow) {
  constexpr milliseconds kSlack{3};
  const Clock::time_point now = Clock::now();
  if (follow ? now - line_free > kSlack : now > line_free) line_free = now;
  line_free += ByteTime(baud) * count;
  return line_free;
}

bool SetNonBlockingCloexec(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

SimulatedProduct::SimulatedProduct(std::vector<TargetId> targets, FaultOptions faults)
    : targets_(targets), handler_(std::move(targets), faults), garbage_random_(faults.seed ^ 0x9E3779B9U) {}

SimulatedProduct::~SimulatedProduct() {
  Stop();
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
}

bool SimulatedProduct::Start(std::string* error) {
  std::string reason;
  if (server_.joinable() || line_.is_open() || stop_requested_) {
    if (error) *error = "a simulated product serves once; this one has been started already";
    return false;
  }
  if (!line_.Open(reason)) {
    if (error) *error = reason;
    return false;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    line_.Close();
    return false;
  }
  wake_read_ = fds[0];
  wake_write_ = fds[1];
  if (!SetNonBlockingCloexec(wake_read_) || !SetNonBlockingCloexec(wake_write_)) {
    if (error) *error = std::string("fcntl on the wake pipe: ") + std::strerror(errno);
    line_.Close();
    return false;
  }
  port_path_ = line_.slave_path();
  serving_ = true;
  server_ = std::thread([this] { Serve(); });
  return true;
}

void SimulatedProduct::Stop() {
  stop_requested_by_user_ = true;
  stop_requested_ = true;
  Wake();
  if (server_.joinable()) server_.join();
  line_.Close();
  serving_ = false;
}

void SimulatedProduct::Wake() {
  if (wake_write_ < 0) return;
  const std::uint8_t byte = 1;
  // A full pipe already wakes the server; nothing more is needed then.
  if (write(wake_write_, &byte, 1) < 0 && errno != EAGAIN) return;
}

void SimulatedProduct::SetFaults(const FaultOptions& faults) {
  {
    std::lock_guard lock(mutex_);
    handler_.SetFaults(faults);
  }
  Wake();
}

void SimulatedProduct::TakeOut() {
  std::lock_guard lock(mutex_);
  handler_.TakeOut();
}

void SimulatedProduct::PutIn(const FaultOptions& faults) {
  {
    std::lock_guard lock(mutex_);
    handler_.PutIn(faults);
  }
  Wake();
}

unsigned SimulatedProduct::products_put_in() const {
  std::lock_guard lock(mutex_);
  return handler_.products();
}

void SimulatedProduct::SetEventObserver(std::function<void(const ReceivedEvent&)> observer) {
  observer_ = std::move(observer);
}

std::vector<std::uint8_t> SimulatedProduct::Flash(const TargetId& target) const {
  std::lock_guard lock(mutex_);
  const FlashMemory* flash = handler_.Flash(target);
  return flash ? flash->Bytes() : std::vector<std::uint8_t>{};
}

bool SimulatedProduct::FlashHoldsImage(const TargetId& target,
                                       std::span<const std::uint8_t> image) const {
  std::lock_guard lock(mutex_);
  const FlashMemory* flash = handler_.Flash(target);
  return flash != nullptr && flash->HoldsImage(image);
}

std::vector<ReceivedEvent> SimulatedProduct::Events() const {
  std::lock_guard lock(mutex_);
  return handler_.events();
}

bool SimulatedProduct::WaitUntil(
    const std::function<bool(const std::vector<ReceivedEvent>&)>& done,
    std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return events_changed_.wait_for(lock, limit, [&] { return done(handler_.events()); });
}

void SimulatedProduct::Serve() {
  std::vector<std::uint8_t> buffer(4096);
  while (!Ending()) {
    FaultOptions faults;
    {
      std::lock_guard lock(mutex_);
      faults = handler_.faults();
    }
    const Clock::time_point now = Clock::now();
    const bool paced = faults.line_rate_baud != 0;
    const bool garbage_due = faults.garbage && (!paced || now >= tx_free_);
    pollfd fds[2] = {{line_.master_fd(), static_cast<short>(POLLIN | (garbage_due ? POLLOUT : 0)), 0},
                     {wake_read_, POLLIN, 0}};
    int timeout_ms = -1;
    if (faults.garbage && paced && !garbage_due) {
      timeout_ms = static_cast<int>(duration_cast<milliseconds>(tx_free_ - now).count()) + 1;
    }
    const int ready = poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint8_t drain[64];
      while (read(wake_read_, drain, sizeof drain) > 0) {
      }
      continue;
    }
    if (fds[0].revents & POLLIN) {
      const ssize_t got = read(line_.master_fd(), buffer.data(), buffer.size());
      if (got > 0) {
        Receive(buffer.data(), static_cast<std::size_t>(got), faults);
        continue;
      }
      if (got < 0 && errno != EAGAIN && errno != EINTR) {
        // No side of the line is open; wait instead of spinning.
        if (!SleepUntil(Clock::now() + milliseconds{10})) break;
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      if (!SleepUntil(Clock::now() + milliseconds{10})) break;
    }
    if (faults.garbage && (ready == 0 || (fds[0].revents & POLLOUT))) {
      if (!SendGarbage(faults)) break;
    }
  }
  if (hang_up_after_delivery_) DeliverBeforeHangUp();
  // Not serving any more by the time the tool can see the line gone.
  serving_ = false;
  line_.Close();
  events_changed_.notify_all();
}

void SimulatedProduct::DeliverBeforeHangUp() {
  // A pseudo-terminal drops what the tool has not read when its master
  // closes, while a real line would have carried the last reply before the
  // plug came out: give the tool up to a second to take it. The bytes pass
  // through the kernel's buffers on their way, hence the first wait.
  std::this_thread::sleep_for(milliseconds{20});
  const Clock::time_point end = Clock::now() + milliseconds{1000};
  while (Clock::now() < end && line_.UnreadByTool() > 0) {
    if (stop_requested_by_user_) return;
    std::this_thread::sleep_for(milliseconds{5});
  }
}

void SimulatedProduct::Receive(const std::uint8_t* bytes, std::size_t count,
                               const FaultOptions& faults) {
  if (faults.answer_only_at_baud != 0 && ToolRate(line_.master_fd()) != faults.answer_only_at_baud) return;
  if (faults.line_rate_baud != 0) {
    // The bytes reach the controller one byte time after another.
    if (!SleepUntil(Book(rx_free_, count, faults.line_rate_baud, false))) return;
  }
  HandlerOutput out;
  std::vector<ReceivedEvent> fresh;
  {
    std::lock_guard lock(mutex_);
    const std::size_t before = handler_.events().size();
    out = handler_.Feed(bytes, count, Clock::now());
    fresh.assign(handler_.events().begin() + static_cast<std::ptrdiff_t>(before),
                 handler_.events().end());
  }
  if (!fresh.empty()) events_changed_.notify_all();
  if (observer_) {
    for (const ReceivedEvent& event : fresh) observer_(event);
  }
  for (const Transmission& transmission : out.transmissions) {
    if (transmission.delay_before.count() > 0 &&
        !SleepUntil(Clock::now() + transmission.delay_before)) {
      return;
    }
    if (!WritePaced(transmission.bytes, faults.line_rate_baud)) return;
  }
  if (out.hang_up) {
    hang_up_after_delivery_ = true;
    stop_requested_ = true;
  }
}

bool SimulatedProduct::SendGarbage(const FaultOptions& faults) {
  std::uint8_t noise[256];
  std::size_t count = sizeof noise;
  if (faults.line_rate_baud != 0) count = std::min(count, SliceBytes(faults.line_rate_baud));
  for (std::size_t i = 0; i < count; ++i) noise[i] = static_cast<std::uint8_t>(garbage_random_());
  const ssize_t put = write(line_.master_fd(), noise, count);
  if (put < 0) return errno == EAGAIN || errno == EINTR;
  if (faults.line_rate_baud != 0) {
    Book(tx_free_, static_cast<std::size_t>(put), faults.line_rate_baud, true);
  }
  return true;
}

bool SimulatedProduct::WritePaced(const std::vector<std::uint8_t>& bytes, unsigned baud) {
  if (baud == 0) return WriteAll(bytes.data(), bytes.size());
  const std::size_t slice = SliceBytes(baud);
  for (std::size_t at = 0; at < bytes.size(); at += slice) {
    const std::size_t count = std::min(slice, bytes.size() - at);
    // A slice arrives when its last byte has crossed the line.
    if (!SleepUntil(Book(tx_free_, count, baud, at > 0))) return false;
    if (!WriteAll(bytes.data() + at, count)) return false;
  }
  return true;
}

bool SimulatedProduct::WriteAll(const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t put = write(line_.master_fd(), bytes, count);
    if (put > 0) {
      bytes += put;
      count -= static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EINTR) return false;
    // The tool has not read what we sent before; wait for room.
    pollfd fds[2] = {{line_.master_fd(), POLLOUT, 0}, {wake_read_, POLLIN, 0}};
    if (poll(fds, 2, 100) < 0 && errno != EINTR) return false;
    if (Ending()) return false;
    if (fds[1].revents & POLLIN) {
      std::uint8_t drain[64];
      while (read(wake_read_, drain, sizeof drain) > 0) {
      }
    }
  }
  return true;
}

bool SimulatedProduct::SleepUntil(Clock::time_point deadline) {
  for (;;) {
    if (Ending()) return false;
    const auto left = deadline - Clock::now();
    if (left <= nanoseconds::zero()) return true;
    if (left < milliseconds{2}) {
      // poll() counts whole milliseconds and the scheduler wakes us late by
      // tens of microseconds, which would add up over a transfer: sleep
      // most of the last stretch and spin the rest.
      std::this_thread::sleep_until(deadline - microseconds{150});
      while (Clock::now() < deadline) std::this_thread::yield();
      return !Ending();
    }
    pollfd wake{wake_read_, POLLIN, 0};
    const int ms = static_cast<int>(duration_cast<milliseconds>(left).count()) - 1;
    if (poll(&wake, 1, ms) > 0 && !Ending()) {
      // A change of faults, not a stop: keep sleeping.
      std::uint8_t drain[64];
      while (read(wake_read_, drain, sizeof drain) > 0) {
      }
    }
  }
}

}  // namespace pkgflash::sim
