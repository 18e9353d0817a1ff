// 16 simulated products programmed in one loop, one of them behind an
// adapter whose line runs at 1200 baud, the others at 115200, against the
// same 15 alone: how long the 15 take when a slow line shares their loop.
//
//   build/bin/slow_line_bench [RUNS] [IMAGE_BYTES]   (default: 3 16384)
//
// A pseudo-terminal takes any write at once, so the slow adapter's transmit
// queue is modelled around the real port: its bytes leave at 1200 baud, and
// "drain" makes each write wait until they have left, as a write that waits
// for its queue to drain does on a real adapter; "queue" leaves them queued
// and says how long they still take, as the system's queue count does. The
// simulated products emulate their lines' speed in both directions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "run/clock.h"
#include "run/programming_session.h"
#include "serial/serial_link.h"
#include "sim/simulated_product.h"

namespace {

using namespace pkgflash;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr long kFastBaud = 115200;
constexpr long kSlowBaud = 1200;

// A real port whose line, past the system's queue, runs at `baud`.
class SlowAdapter final : public serial::Port {
 public:
  SlowAdapter(long baud, bool drain_on_write) : baud_(baud), drain_on_write_(drain_on_write) {}
  serial::OpenResult OpenPort(const std::string& name, const std::string& baud_text) override {
    return port_.OpenPort(name, baud_text);
  }
  serial::IoResult WriteAll(const std::uint8_t* bytes, std::uint16_t count) override {
    const serial::IoResult written = port_.WriteAll(bytes, count);
    const Clock::time_point now = Clock::now();
    queue_end_ = std::max(queue_end_, now) + microseconds(static_cast<long long>(written.count) * 10'000'000 / baud_);
    if (drain_on_write_) std::this_thread::sleep_until(queue_end_);
    return written;
  }
  microseconds QueuedTime() const override {
    const Clock::time_point now = Clock::now();
    return queue_end_ > now ? std::chrono::duration_cast<microseconds>(queue_end_ - now) : microseconds(0);
  }
  serial::IoResult ReadAvailable(std::uint8_t* buffer) override { return port_.ReadAvailable(buffer); }
  bool WaitReadable(std::chrono::milliseconds limit) override { return port_.WaitReadable(limit); }
  void ClosePort() override { port_.ClosePort(); }
  bool IsOpen() const override { return port_.IsOpen(); }
  int ReadinessDescriptor() const override { return port_.ReadinessDescriptor(); }

 private:
  serial::SerialLink port_;
  const long baud_;
  const bool drain_on_write_;
  Clock::time_point queue_end_{};
};

// When each run ended.
class EndTime final : public run::RunObserver {
 public:
  void OnRunEvent(const run::RunEvent& event) override {
    if (const auto* ended = std::get_if<run::RunEnded>(&event)) {
      at = Clock::now();
      outcome = ended->outcome;
    }
  }
  Clock::time_point at{};
  run::RunEnd outcome = run::RunEnd::None;
};

FirmwarePackage BenchPackage(std::uint32_t size) {
  FirmwarePackage package;
  package.file_count = 1;
  PackageEntry& entry = package.entries[0];
  entry.target_id.fill(0x42);
  entry.size = size;
  entry.data = std::make_unique<std::uint8_t[]>(size);
  for (std::uint32_t i = 0; i < size; ++i) entry.data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return package;
}

enum class Slow { None, Drain, Queue };

// A loop that never gets to read its ports is given up on after this long.
constexpr std::chrono::seconds kGiveUp{60};

// Seconds until the last of the 15 fast products is programmed; negative
// when they were not all programmed within kGiveUp.
double FastFifteen(const FirmwarePackage& package, Slow slow) {
  sim::TargetId id;
  id.fill(0x42);
  std::vector<std::unique_ptr<sim::SimulatedProduct>> products;
  const std::size_t count = slow == Slow::None ? 15 : 16;
  for (std::size_t i = 0; i < count; ++i) {
    sim::FaultOptions line;
    line.line_rate_baud = i == 15 ? kSlowBaud : kFastBaud;
    products.push_back(std::make_unique<sim::SimulatedProduct>(std::vector<sim::TargetId>{id}, line));
    std::string error;
    if (!products.back()->Start(&error)) {
      std::fprintf(stderr, "slow_line_bench: the simulated product did not start: %s\n", error.c_str());
      std::exit(1);
    }
  }
  run::SteadyClock clock;
  std::vector<std::unique_ptr<run::ProgrammingSession>> sessions;
  std::vector<EndTime> ends(count);
  std::vector<run::ProgrammingSession*> driven;
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    std::unique_ptr<serial::Port> port;
    if (i == 15) {
      port = std::make_unique<SlowAdapter>(kSlowBaud, slow == Slow::Drain);
    } else {
      port = std::make_unique<serial::SerialLink>();
    }
    sessions.push_back(std::make_unique<run::ProgrammingSession>(package, std::move(port), clock));
    sessions.back()->AddObserver(ends[i]);
    sessions.back()->Start(products[i]->port_path(), std::to_string(i == 15 ? kSlowBaud : kFastBaud));
    driven.push_back(sessions.back().get());
  }
  // The slow product is left behind once the 15 are done; every run is
  // cancelled once the loop has gone on for kGiveUp.
  std::vector<std::function<void()>> each_turn(count);
  for (std::size_t i = 0; i < count; ++i) {
    each_turn[i] = [&, i] {
      if (Clock::now() - start > kGiveUp) {
        if (sessions[i]->active()) sessions[i]->Cancel();
        return;
      }
      if (i != 15) return;
      bool fast_done = true;
      for (std::size_t k = 0; k < 15; ++k) fast_done = fast_done && !sessions[k]->active();
      if (fast_done && sessions[15]->active()) sessions[15]->Cancel();
    };
  }
  std::atomic<bool> cancel{false};
  run::DriveSessions(driven, clock, cancel, {}, each_turn);
  Clock::time_point last{};
  int completed = 0;
  for (std::size_t i = 0; i < 15; ++i) {
    if (ends[i].outcome == run::RunEnd::Completed) ++completed;
    last = std::max(last, ends[i].at);
  }
  if (completed < 15) {
    std::printf("  (%d of the 15 programmed when the loop was given up after %lld s)\n", completed,
                static_cast<long long>(kGiveUp.count()));
    return -1;
  }
  return std::chrono::duration<double>(last - start).count();
}

// A run that was given up on counts as the longest.
double Median(std::vector<double> values) {
  for (double& value : values) {
    if (value < 0) value = 1e9;
  }
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

std::string Seconds(double value) {
  if (value >= 1e9 || value < 0) return "> " + std::to_string(kGiveUp.count()) + " s (given up)";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const auto size = static_cast<std::uint32_t>(argc > 2 ? std::atol(argv[2]) : 16384);
  const FirmwarePackage package = BenchPackage(size);
  std::vector<double> alone, drain, queue;
  std::printf("%-28s %8s\n", "15 fast products", "wall_s");
  for (int run = 0; run < runs; ++run) {
    alone.push_back(FastFifteen(package, Slow::None));
    std::printf("%-28s %8.3f\n", "alone", alone.back());
    drain.push_back(FastFifteen(package, Slow::Drain));
    std::printf("%-28s %8.3f\n", "+1 at 1200, write drains", drain.back());
    queue.push_back(FastFifteen(package, Slow::Queue));
    std::printf("%-28s %8.3f\n", "+1 at 1200, write queues", queue.back());
  }
  std::printf("median: alone %s, write drains %s, write queues %s (%.2f x alone)\n", Seconds(Median(alone)).c_str(),
              Seconds(Median(drain)).c_str(), Seconds(Median(queue)).c_str(), Median(queue) / Median(alone));
  return 0;
}
