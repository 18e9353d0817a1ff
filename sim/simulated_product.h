#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/fault_options.h"
#include "sim/pseudo_terminal.h"
#include "sim/received_event.h"
#include "sim/request_handler.h"
#include "sim/target_id.h"

namespace pkgflash::sim {

// A simulated product on a pseudo-terminal: one or more controllers with their
// bootloaders, served on a thread of its own until stopped.
//
//   SimulatedProduct product({id});
//   std::string error;
//   if (!product.Start(&error)) ...;
//   run the tool against product.port_path();
//   product.WaitUntil(...); product.FlashHoldsImage(id, image);
//
// Every accessor may be called from any thread while the product serves.
class SimulatedProduct {
 public:
  explicit SimulatedProduct(std::vector<TargetId> targets, FaultOptions faults = {});
  ~SimulatedProduct();
  SimulatedProduct(const SimulatedProduct&) = delete;
  SimulatedProduct& operator=(const SimulatedProduct&) = delete;

  // Opens the pseudo-terminal and starts serving. On failure `error` (when
  // given) tells why, and nothing is left open. A product serves once.
  bool Start(std::string* error = nullptr);
  // The path the tool opens as its serial port; empty before Start.
  const std::string& port_path() const { return port_path_; }
  // Ends serving and closes the line. Flash and events stay readable.
  void Stop();
  // Closes the line at once, as when the device is unplugged mid-run; the
  // tool's side then reads as hung up. Serving ends.
  void HangUp() { Stop(); }
  // False once stopped or hung up (also by `hang_up_after_acks`).
  bool serving() const { return serving_; }

  // Takes effect at once for garbage and from the next bytes received for the
  // rest; the counts behind drop_first_acks, corrupt_crc_every and
  // hang_up_after_acks run on from before.
  void SetFaults(const FaultOptions& faults);
  // The product is taken off its adapter, which stays on the rack: the
  // pseudo-terminal stays open, and nothing answers until PutIn.
  void TakeOut();
  // A new product is put on the adapter: its controllers' flash is erased,
  // their sessions start afresh, and it misbehaves as `faults` say.
  void PutIn(const FaultOptions& faults = {});
  // Products put in so far, the first (in from Start) included; each
  // ReceivedEvent names the product that received it.
  unsigned products_put_in() const;

  // Called on the serving thread for each packet received, after it was
  // handled. Set it before Start.
  void SetEventObserver(std::function<void(const ReceivedEvent&)> observer);

  // The bytes of a controller's flash from 0 to the end of its highest written
  // block; empty for an id the product does not have.
  std::vector<std::uint8_t> Flash(const TargetId& target) const;
  // True when the controller holds `image` from 0 on, erased (0xFF) to the end
  // of the image's last block, and nothing written beyond.
  bool FlashHoldsImage(const TargetId& target, std::span<const std::uint8_t> image) const;
  std::vector<ReceivedEvent> Events() const;
  const std::vector<TargetId>& targets() const { return targets_; }

  // Waits until `done` holds for the events so far or `limit` has passed;
  // returns what `done` last said.
  bool WaitUntil(const std::function<bool(const std::vector<ReceivedEvent>&)>& done,
                 std::chrono::milliseconds limit) const;

 private:
  using Clock = std::chrono::steady_clock;

  void Serve();
  void Receive(const std::uint8_t* bytes, std::size_t count, const FaultOptions& faults);
  void DeliverBeforeHangUp();
  bool SendGarbage(const FaultOptions& faults);
  bool WritePaced(const std::vector<std::uint8_t>& bytes, unsigned baud);
  bool WriteAll(const std::uint8_t* bytes, std::size_t count);
  // Sleeps until `deadline`; false when serving is to end first.
  bool SleepUntil(Clock::time_point deadline);
  bool Ending() const { return stop_requested_; }
  void Wake();

  const std::vector<TargetId> targets_;
  mutable std::mutex mutex_;
  mutable std::condition_variable events_changed_;
  RequestHandler handler_;  // guarded by mutex_
  std::function<void(const ReceivedEvent&)> observer_;

  PseudoTerminal line_;
  std::string port_path_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread server_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> serving_{false};
  std::atomic<bool> stop_requested_by_user_{false};
  bool hang_up_after_delivery_ = false;  // serving thread only

  // The times at which the line is next free in each direction, when the
  // line rate is emulated.
  Clock::time_point rx_free_{};
  Clock::time_point tx_free_{};
  std::mt19937 garbage_random_;
};

}  // namespace pkgflash::sim
