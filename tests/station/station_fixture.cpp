/*
 * Builds the rack fixture: a Station on a VirtualClock whose ports are DevicePorts, made when the
 * station asks for them. Each device answers through the behaviour of the product put into its
 * slot, and only while that product is in. The wait hook blocks on a single port, or polls every
 * port and moves the clock by the whole limit when none is readable, so time passes only when
 * nothing has arrived. SeenStatuses keeps every status and counts the run events per port.
 */
#include "tests/station/station_fixture.h"

namespace pkgflash::station::testing {

void SeenStatuses::OnPortChanged(std::size_t port, const PortStatus& status) {
  // Grows on demand, because the first report may come from any port: index `port` needs size port
  // + 1.
  if (changes.size() <= port) changes.resize(port + 1);
  changes[port].push_back(status);
}

void SeenStatuses::OnRunEvent(std::size_t port, const run::RunEvent&) {
  if (run_events.size() <= port) run_events.resize(port + 1);
  run_events[port] += 1;
}

std::vector<PortPhase> SeenStatuses::Phases(std::size_t port) const {
  std::vector<PortPhase> phases;
  if (port >= changes.size()) return phases;
  for (const PortStatus& status : changes[port]) {
    // Collapses repeats that follow each other, e.g. Waiting, Waiting, Programming, Programming
    // gives Waiting, Programming.
    if (phases.empty() || phases.back() != status.phase) phases.push_back(status.phase);
  }
  return phases;
}

ProductBehaviour RefusesBlock(std::uint16_t block) {
  return [block](const Request& request, DevicePort& port) {
    // The target id is not checked, so the block is refused whichever controller it is written to;
    // every other request gets the normal revision-2 answer.
    if (request.command == protocol::BootCmdWriteBlock && request.block == block) {
      port.Deliver(run::testing::Rev2Refusal(block, 1, request.target_id));
      return;
    }
    DevicePort::AnswerEverythingRev2(request, port);
  };
}

Rack::Rack(const std::vector<EntrySpec>& entries, std::size_t port_count, StationSettings settings,
           std::optional<StationLog> station_log, ProductStage* stage)
    : in_(port_count, false), behaviour_(port_count) {
  for (const EntrySpec& spec : entries) run::testing::AddEntry(package, spec);
  std::vector<StationPort> ports;
  for (std::size_t i = 0; i < port_count; ++i) {
    const std::string name = "COM" + std::to_string(i + 1);
    ports.push_back({name, name});
  }
  StationIo io;
  io.stage = stage;
  io.make_port = [this](const StationPort&) {
    auto device = std::make_unique<DevicePort>(clock, log);
    // Each device's index is the number of devices made before it; device() and CountOf look
    // devices up by that same index.
    const std::size_t index = devices_.size();
    device->responder = [this, index](const Request& request, DevicePort& port) {
      // An empty slot, a product taken out, or an empty behaviour answers nothing, so the line
      // stays silent.
      if (in_[index] && behaviour_[index]) behaviour_[index](request, port);
    };
    devices_.push_back(device.get());
    return device;
  };
  io.wait = [this](const std::vector<serial::Port*>& waited, milliseconds limit, std::vector<bool>& ready) {
    waits.push_back(limit);
    ready.assign(waited.size(), false);
    if (waited.size() == 1) {
      ready[0] = waited[0]->WaitReadable(limit);
      return;
    }
    // The devices answer at once: what has arrived is there now.
    bool any = false;
    for (std::size_t i = 0; i < waited.size(); ++i) {
      ready[i] = waited[i]->WaitReadable(milliseconds(0));
      any = any || ready[i];
    }
    // Nothing is readable, so the clock jumps by the full limit, as a wait that timed out would
    // have taken.
    if (!any) clock.Advance(limit);
  };
  station = std::make_unique<Station>(package, std::move(ports), settings, clock, seen, std::move(station_log),
                                      std::move(io));
}

void Rack::PutIn(std::size_t port, ProductBehaviour behaviour) {
  in_[port] = true;
  behaviour_[port] = std::move(behaviour);
}

void Rack::TakeOut(std::size_t port) { in_[port] = false; }

void Rack::RunFor(double ms) {
  const double until = clock.ElapsedMs() + ms;
  while (clock.ElapsedMs() < until) {
    // Rounding up means a remainder such as 0.4 ms is asked for as 1 ms rather than 0; Turn(0)
    // never waits, so the clock could stay where it is.
    const auto left = std::chrono::ceil<milliseconds>(std::chrono::duration<double, std::milli>(until - clock.ElapsedMs()));
    station->Turn(left);
  }
}

bool Rack::RunUntil(const std::function<bool()>& done, double limit_ms) {
  const double until = clock.ElapsedMs() + limit_ms;
  while (!done()) {
    // The check comes after done(), so a condition that already holds returns true even with no
    // time left; each turn may overshoot the limit by up to 10 ms.
    if (clock.ElapsedMs() >= until) return false;
    station->Turn(milliseconds(10));
  }
  return true;
}

std::size_t Rack::CountOf(std::uint16_t command, std::size_t port) const {
  std::size_t n = 0;
  // Counts by command alone, across every block and target id the device received.
  for (const Request& request : devices_[port]->requests) n += request.command == command ? 1 : 0;
  return n;
}

}  // namespace pkgflash::station::testing
