#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "package/firmware_package.h"
#include "run/clock.h"
#include "run/run_events.h"
#include "run/run_loop.h"
#include "runlog/log_records.h"
#include "runlog/log_session.h"
#include "serial/port.h"

namespace pkgflash::station {

// Station mode: a rack where products are put in and taken out all day. For
// each port, for ever: wait until the first entry's controller answers (a
// product was put in), program the package, give the verdict, then wait until
// that controller has been silent for a while (the product was taken out, or
// its application now runs) before waiting for the next. A product that
// failed is never programmed again until it has been taken out.

struct Counters {
  std::uint64_t good = 0;
  std::uint64_t bad = 0;
};

enum class PortPhase {
  Unavailable,        // the port can't be opened, or was lost with no product in; tried again
  WaitingForProduct,  // probing the first entry's controller
  Programming,        // programming the product that answered
  AwaitingRemoval,    // the verdict is in; waiting for the product to be taken out
  Stopped,            // the station has stopped
};

enum class Verdict { None, Good, Bad };

// What one port of the station shows: its tile in the window, its line on
// the command line.
struct PortStatus {
  std::string port;  // the slot's name: its by-path name when it has one, else as given
  PortPhase phase = PortPhase::Unavailable;
  // Unavailable: the system's words for why the port can't be used.
  std::string unavailable_reason;
  // Programming: the entry being programmed (from 0) of `file_count`, its
  // description (UTF-8) and how much of it is acknowledged, 0..100.
  std::int32_t entry = 0;
  std::int32_t file_count = 0;
  std::string description;
  int entry_percent = 0;
  // Since when, on the station's clock, the port has waited for a controller
  // to answer: the first entry's (for a product to be put in) or, while
  // programming, a later entry's. Empty while none is awaited.
  std::optional<run::Clock::time_point> waiting_since;
  // The last product's verdict (None before the first) and how its run ended:
  // outcome, entry, controller, block and reason, for the details.
  Verdict verdict = Verdict::None;
  run::RunEnded last_end;
  bool last_log_failed = false;  // its record could not be written (a bad product)
  Counters counters;             // this port's
  std::uint64_t products = 0;    // products seen on this port (the log's station_count)
  // The entries (from 0) of the current or last product skipped as unchanged,
  // and how many were skipped on this port in all.
  std::vector<std::int32_t> skipped;
  std::uint64_t skipped_total = 0;
  // The serial numbers of the product being programmed, or of the last one
  // (pool -> value); empty without serial numbers.
  run::ImageSerials serials;
};

// Takes what the station does, on the thread that calls Station::Turn.
class StationObserver {
 public:
  virtual ~StationObserver() = default;
  // A port's status changed: its phase, verdict, counters or progress.
  virtual void OnPortChanged(std::size_t port, const PortStatus& status) = 0;
  // Every event of the port's programming runs, for those who show detail.
  virtual void OnRunEvent(std::size_t /*port*/, const run::RunEvent& /*event*/) {}
};

// A port of the station as the front end resolved it. The log's device is
// looked up again at each open, since an adapter unplugged and plugged in
// again may come back as another device under the same name.
struct StationPort {
  std::string given;      // as the operator gave it
  std::string path;       // what is opened
  // How lines and tiles name the slot (serial::SlotName); empty: as given.
  std::string label = {};
};

struct StationSettings {
  std::string baud = "38400";
  // The first entry's controller silent this long: the product was taken out.
  std::chrono::milliseconds removal_silence{2000};
  // Entries after the first: give up probing for a controller after this
  // long (the product is in, so a controller that never answers is a fault).
  std::chrono::milliseconds later_entry_probe_limit{10000};
  // An unavailable port is tried again this often.
  std::chrono::milliseconds reopen_period{1000};
  // Entries whose flash already holds the image are not sent again (see
  // run::RunController::SetSkipUnchanged).
  bool skip_unchanged = false;
};

// Where the station's records go: the front end's session, which makes a
// recorder per port, and the package as its records name it.
struct StationLog {
  runlog::LogSession* session = nullptr;  // outlives the station
  std::string package_path;
  std::string package_sha256;
  std::string package_signer;  // empty: none
};

// What each product of a port is given of its own (its serial numbers):
// asked for its images before each run, and told every event of the port's
// runs after the record.
class ProductStage {
 public:
  virtual ~ProductStage() = default;
  // The images of the next product on `port`. A failure (the store cannot
  // be reached) is a failed record: the station reports it and stops.
  virtual Expected<run::ProductImages> Next(std::size_t port) = 0;
  virtual void OnRunEvent(std::size_t port, const run::RunEvent& event) = 0;
};

// What the station reaches its ports through. Empty members take the real
// ones; tests put played devices and a wait on their own clock behind them.
struct StationIo {
  // The port object behind one station port (default: the serial port).
  std::function<std::unique_ptr<serial::Port>(const StationPort&)> make_port;
  // Waits on the open ports (default: serial::WaitAnyReadable).
  run::PortWaiter wait;
  // The device a port's path leads to now, for the log (default:
  // runlog::DeviceOfPort the path, as every front end's log has it).
  std::function<runlog::Device(const StationPort&)> device_of;
  // What each product is given of its own; none: the package's own bytes.
  // It outlives the station.
  ProductStage* stage = nullptr;
};

class Station {
 public:
  // `package` must outlive the station. Without `log` nothing is recorded.
  Station(const FirmwarePackage& package, std::vector<StationPort> ports, StationSettings settings,
          const run::Clock& clock, StationObserver& observer, std::optional<StationLog> log = std::nullopt,
          StationIo io = {});
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Opens every port and starts waiting for products; a port that can't be
  // opened is Unavailable and tried again.
  void Start();
  // Does what is due on every port, then waits on the open ports until bytes
  // arrive, the next thing falls due, or `limit` passes. The window calls it
  // with 0 from a timer and never blocks; the command line with 50 ms.
  void Turn(std::chrono::milliseconds limit);
  // Ends the station: runs in progress are cancelled (and recorded as
  // cancelled), every port is closed, every port is Stopped. A product whose
  // run is cancelled so counts neither as good nor as bad: it was not judged.
  // The owner stops the station before destroying it.
  void Stop();

  std::size_t port_count() const;
  const PortStatus& status(std::size_t port) const;
  Counters totals() const;
  // Good and bad products over the hour before `now`.
  Counters LastHour(run::Clock::time_point now) const;
  // Set once a record could not be written: the product then counts as bad,
  // and the front end stops the station and reports this.
  const std::optional<Error>& log_failure() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pkgflash::station
