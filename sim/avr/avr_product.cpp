/*
 * Builds one AvrController per target id from a single firmware image, joins their transmitters on
 * a SharedLine, and serves that line through a pseudo-terminal. Open loads every core, runs them
 * all through power-up, then opens the pseudo-terminal and a read-only descriptor on its tool side
 * used only to learn the speed the tool set. Run repeats one slice at a time: drain the tool's
 * bytes, advance each core to the cycle matching wall time, merge the line, write due bytes back,
 * then wait for the next slice or due byte.
 */
#include "sim/avr/avr_product.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "sim/avr/firmware_image.h"
#include "sim/avr/line_rate.h"

namespace pkgflash::sim::avr {

namespace {

using Clock = std::chrono::steady_clock;

// Simulate in slices this long; a byte for the tool waits at most this much
// past its stop bit.
constexpr std::int64_t kSliceNs = 200'000;
// The cores run this long before the line is offered: the part's start-up
// (clearing its RAM, setting up the UART) is done before a tool can talk.
constexpr std::int64_t kPowerUpNs = 5'000'000;

// long double keeps ns times frequency from overflowing; for example, 5,000,000 ns at 16 MHz gives
// 5e6 × 16e6 / 1e9 = 80,000 cycles.
std::uint64_t CycleAt(std::int64_t ns, std::uint32_t frequency) {
  return static_cast<std::uint64_t>(static_cast<long double>(ns) * frequency / 1e9L);
}

std::string Failure(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

AvrProduct::AvrProduct(ProductSettings settings) : settings_(std::move(settings)) {}

AvrProduct::~AvrProduct() {
  if (settings_fd_ >= 0) close(settings_fd_);
}

bool AvrProduct::Open(std::string& error) {
  auto firmware = ReadFirmwareImage(settings_.firmware_path, error);
  if (!firmware) return false;
  if (!firmware->target_id_address) {
    error = settings_.firmware_path + ": no boot_target_id symbol to give each core its id";
    return false;
  }
  // Raw pointers for the SharedLine, while controllers_ keeps ownership; the output callback
  // reaches line_ through this, which exists only after every core has loaded, before any of them
  // runs.
  std::vector<AvrController*> cores;
  for (std::size_t i = 0; i < settings_.ids.size(); ++i) {
    ControllerSettings s = settings_.controller;
    s.id = settings_.ids[i];
    auto core = std::make_unique<AvrController>(
        s, [this, i](std::uint8_t byte, std::uint64_t cycle) { line_->FromController(i, byte, cycle); });
    // Cores loaded before a failure stay in controllers_; error holds Load's reason.
    if (!core->Load(*firmware, error)) return false;
    cores.push_back(core.get());
    controllers_.push_back(std::move(core));
  }
  line_ = std::make_unique<SharedLine>(cores);
  // Bytes sent during start-up are merged onto the line before the tool can open the port.
  for (auto& core : controllers_) core->RunUntil(CycleAt(kPowerUpNs, core->frequency()));
  line_->Merge();
  if (!pty_.Open(error)) return false;
  settings_fd_ = open(pty_.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (settings_fd_ < 0) {
    error = Failure("open " + pty_.slave_path());
    return false;
  }
  return true;
}

double AvrProduct::ToolBaud() const { return LineRateOf(settings_fd_); }

// Drains the master until it has nothing; every chunk is stamped with the same now_ns and the
// speed the tool's side is set to at that moment.
bool AvrProduct::ReadFromTool(std::int64_t now_ns, std::string& error) {
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = read(pty_.master_fd(), buffer, sizeof buffer);
    if (n > 0) {
      line_->FromTool(buffer, static_cast<std::size_t>(n), now_ns, ToolBaud());
      continue;
    }
    // EIO: no one has the tool's side open; nothing arrives.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != EIO) {
      error = Failure("read from the pseudo-terminal");
      return false;
    }
    // Zero bytes, EAGAIN, EINTR or EIO all end the drain as success.
    return true;
  }
}

bool AvrProduct::WriteToTool(std::int64_t now_ns, std::string& error) {
  // The due time is taken before TakeDue so that bytes the pseudo-terminal refuses go back with
  // it; for example, of 10 bytes taken, a write of 6 puts 4 back for the next slice.
  const std::int64_t due = line_->next_due_ns();
  std::vector<std::uint8_t> bytes = line_->TakeDue(now_ns);
  if (bytes.empty()) return true;
  const ssize_t n = write(pty_.master_fd(), bytes.data(), bytes.size());
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    error = Failure("write to the pseudo-terminal");
    return false;
  }
  const std::size_t written = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (written < bytes.size()) line_->PutBack(bytes.data() + written, bytes.size() - written, due);
  return true;
}

bool AvrProduct::Run(const std::atomic<bool>& stop, std::atomic<bool>& reset,
                     std::optional<double> duration_s, std::string& error) {
  const auto start = Clock::now();
  // Simulated time goes on from the end of the power-up, at the wall's pace.
  auto elapsed_ns = [&] {
    return kPowerUpNs +
           std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  };
  // Counted from the end of power-up: a duration of 2.5 s ends at 5e6 + 2.5e9 ns.
  const std::int64_t end_ns =
      duration_s ? kPowerUpNs + static_cast<std::int64_t>(*duration_s * 1e9) : INT64_MAX;
  while (!stop.load()) {
    const std::int64_t now = elapsed_ns();
    if (now >= end_ns) break;
    // exchange clears the request in the same step, so one request resets every core once.
    if (reset.exchange(false))
      for (auto& core : controllers_) core->Reset();
    if (!ReadFromTool(now, error)) return false;
    for (auto& core : controllers_) core->RunUntil(CycleAt(now, core->frequency()));
    line_->Merge();
    const std::int64_t after = elapsed_ns();
    // Compute time for the slice over its nominal length; a catch-up that takes 300,000 ns gives
    // 1.5.
    max_slice_load_ =
        std::max(max_slice_load_, static_cast<double>(after - now) / static_cast<double>(kSliceNs));
    if (!WriteToTool(after, error)) return false;

    // wait never exceeds kSliceNs, so it fits in the nanoseconds field of timespec.
    std::int64_t wake = now + kSliceNs;
    const std::int64_t due = line_->next_due_ns();
    if (due >= 0) wake = std::min(wake, due);
    const std::int64_t wait = wake - elapsed_ns();
    if (wait > 0) {
      pollfd fd{pty_.master_fd(), POLLIN, 0};
      const timespec timeout{0, static_cast<long>(wait)};
      if (ppoll(&fd, 1, &timeout, nullptr) < 0 && errno != EINTR) {
        error = Failure("ppoll");
        return false;
      }
      // With the tool's side closed the master reports a hang-up at once;
      // wait out the slice instead of spinning.
      if (fd.revents & POLLHUP) {
        const std::int64_t rest = wake - elapsed_ns();
        if (rest > 0) {
          const timespec pause{0, static_cast<long>(rest)};
          nanosleep(&pause, nullptr);
        }
      }
    }
  }
  return true;
}

}  // namespace pkgflash::sim::avr
