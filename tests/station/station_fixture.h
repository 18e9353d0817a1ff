#pragma once

// A station on a virtual clock whose ports are played devices: the test puts
// products in and takes them out, and decides how each one's controllers
// answer.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/station.h"
#include "tests/run/run_fixture.h"

namespace pkgflash::station::testing {

using run::testing::DevicePort;
using run::testing::EntrySpec;
using run::testing::Request;
using run::testing::VirtualClock;
using std::chrono::milliseconds;

// Every status the observer was told, per port, and the run events.
class SeenStatuses final : public StationObserver {
 public:
  void OnPortChanged(std::size_t port, const PortStatus& status) override;
  void OnRunEvent(std::size_t port, const run::RunEvent& event) override;

  std::vector<std::vector<PortStatus>> changes;
  std::vector<std::size_t> run_events;
  // The phases told for `port`, each once for as long as it lasted.
  std::vector<PortPhase> Phases(std::size_t port) const;
};

// How a product put into the rack answers; by default a revision-2 product
// whose controllers take everything.
using ProductBehaviour = std::function<void(const Request&, DevicePort&)>;

// A product whose first controller refuses block `block` of its image.
ProductBehaviour RefusesBlock(std::uint16_t block);

class Rack {
 public:
  explicit Rack(const std::vector<EntrySpec>& entries, std::size_t port_count = 1, StationSettings settings = {},
                std::optional<StationLog> log = std::nullopt, ProductStage* stage = nullptr);

  void PutIn(std::size_t port = 0, ProductBehaviour behaviour = DevicePort::AnswerEverythingRev2);
  void TakeOut(std::size_t port = 0);

  // Turns the station until `ms` more have passed on the clock.
  void RunFor(double ms);
  // Turns the station until `done` holds (at most `limit_ms`); true when it did.
  bool RunUntil(const std::function<bool()>& done, double limit_ms);

  DevicePort& device(std::size_t port = 0) { return *devices_[port]; }
  // The requests the device received with `command`.
  std::size_t CountOf(std::uint16_t command, std::size_t port = 0) const;
  const PortStatus& status(std::size_t port = 0) const { return station->status(port); }
  double now_ms() const { return clock.ElapsedMs(); }

  VirtualClock clock;
  run::testing::Log log;
  FirmwarePackage package;
  SeenStatuses seen;
  std::vector<milliseconds> waits;  // every limit the station waited with
  std::unique_ptr<Station> station;

 private:
  std::vector<DevicePort*> devices_;
  std::vector<bool> in_;
  std::vector<ProductBehaviour> behaviour_;
};

}  // namespace pkgflash::station::testing
