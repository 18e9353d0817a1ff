#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "package/firmware_package.h"
#include "run/clock.h"
#include "run/run_events.h"
#include "run/run_interfaces.h"
#include "run/run_tally.h"
#include "runlog/log_records.h"
#include "runlog/log_result.h"
#include "runlog/record_sink.h"

namespace pkgflash::runlog {

// The result a record names for a run's outcome (Completed is "programmed").
Result ResultOf(run::RunEnd end);

// The SHA-256 of each entry's image, in entry order (64 lowercase hex digits).
std::vector<std::string> ImageDigests(const FirmwarePackage& package);

// Turns one port's run events into run-log records: an entry record as each
// entry attempt ends, a product record when the run ends. Each record is
// appended to every sink, and kept there, from within the event that ends
// it, so before the run sends anything more; it counts as written only when
// every sink took it. As the run's completion gate it writes
// the records of a completed run before the run reports its success.
class RunRecorder final : public run::RunRecord {
 public:
  // `image_sha256` as ImageDigests gives it for `package`: what the records
  // name, except for an image a run's EntryBegun says was changed. The sinks
  // (one at least) outlive the recorder.
  RunRecorder(std::vector<RecordSink*> sinks, Origin origin, const FirmwarePackage& package,
              std::vector<std::string> image_sha256, const run::Clock& clock);
  RunRecorder(RecordSink& sink, Origin origin, const FirmwarePackage& package, std::vector<std::string> image_sha256,
              const run::Clock& clock);

  void OnRunEvent(const run::RunEvent& event) override;

  // Writes what is still unwritten of a run whose every entry is done: the
  // last entry's record, then the product's, "programmed". False when either
  // could not be written (or a record of the run already failed); the run
  // then ends as LogFailed, and its product record says "log-error".
  bool MayComplete() override;

  // The device the port leads to for the records from now on: a front end
  // that opens the port again looks it up again.
  void SetDevice(Device device);
  // Station mode: the next product record carries `count` as the port's
  // station_count.
  void SetStationCount(std::uint64_t count);
  // Station mode: a run that ended before its first entry's controller
  // answered had no product in it, and nothing is recorded for it.
  void SetRecordOnlyAnsweredRuns(bool only);

  // The first record of the current run that could not be written. The front
  // end must then end the run: an unrecorded product is not programmed. The
  // product record of such a run says "log-error" (if it can be written).
  const std::optional<Error>& failure() const { return failure_; }
  bool RecordFailed() const override { return failure_.has_value(); }

 private:
  std::vector<RecordSink*> sinks_;
  Origin origin_;
  const FirmwarePackage& package_;
  std::vector<std::string> image_sha256_;  // of the package's own images
  // Of the images of this run that were changed for its product, by entry.
  std::map<std::int32_t, std::string> changed_sha256_;
  // The serial numbers of this run's product: all of them, and by entry.
  Serials product_serials_;
  std::map<std::int32_t, Serials> entry_serials_;
  const run::Clock& clock_;
  std::optional<std::uint64_t> station_count_;
  bool only_answered_ = false;
  std::optional<Error> failure_;

  // Writes the entries `product` has ended since the last call.
  void RecordEndedEntries(const run::ProductTally& product);
  void RecordProduct(const run::ProductTally& product);
  // Appends `record` to every sink, even after one failed: what the others
  // keep is not lost.
  template <typename Record>
  void Write(const Record& record);

  // Adds up the current run; the records are made from what it holds.
  run::RunTally tally_;
  std::size_t entries_recorded_ = 0;
  bool answered_ = false;   // a controller of this run answered its probe
  bool run_over_ = false;   // RunEnded seen; the next event begins a new run
  // The run as the completion gate saw it: every entry done.
  std::optional<run::ProductTally> at_gate_;
  bool product_recorded_ = false;  // the gate wrote the product record
};

}  // namespace pkgflash::runlog
