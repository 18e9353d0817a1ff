#include "runlog/run_recorder.h"

#include <chrono>
#include <span>
#include <variant>
#include <utility>

#include "digest/sha256.h"

namespace pkgflash::runlog {
namespace {

std::int64_t Milliseconds(run::Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

}  // namespace

Result ResultOf(run::RunEnd end) {
  switch (end) {
    case run::RunEnd::Completed:
      return Result::kProgrammed;
    case run::RunEnd::TimedOut:
      return Result::kTimeout;
    case run::RunEnd::Refused:
    // The tool refuses a package without an image before the port is touched.
    case run::RunEnd::EmptyPackage:
      return Result::kRefused;
    case run::RunEnd::CheckFailed:
      return Result::kCheckFailed;
    case run::RunEnd::PortLost:
      return Result::kPortLost;
    case run::RunEnd::OpenFailed:
      return Result::kPortError;
    case run::RunEnd::Cancelled:
      return Result::kCancelled;
    case run::RunEnd::LogFailed:
      return Result::kLogError;
    case run::RunEnd::None:
      break;
  }
  // A run without an outcome must never read as programmed.
  return Result::kLogError;
}

std::vector<std::string> ImageDigests(const FirmwarePackage& package) {
  std::vector<std::string> digests;
  for (std::int32_t i = 0; i < package.file_count && i < static_cast<std::int32_t>(kMaxEntries); ++i) {
    const PackageEntry& entry = package.entries[static_cast<std::size_t>(i)];
    const std::span<const std::uint8_t> image =
        entry.data ? std::span<const std::uint8_t>(entry.data.get(), entry.size) : std::span<const std::uint8_t>();
    // A hash library that fails leaves the field empty rather than a made-up digest.
    digests.push_back(Sha256Hex(image).value_or(std::string()));
  }
  return digests;
}

RunRecorder::RunRecorder(std::vector<RecordSink*> sinks, Origin origin, const FirmwarePackage& package,
                         std::vector<std::string> image_sha256, const run::Clock& clock)
    : sinks_(std::move(sinks)),
      origin_(std::move(origin)),
      package_(package),
      image_sha256_(std::move(image_sha256)),
      clock_(clock),
      tally_(clock) {}

RunRecorder::RunRecorder(RecordSink& sink, Origin origin, const FirmwarePackage& package,
                         std::vector<std::string> image_sha256, const run::Clock& clock)
    : RunRecorder(std::vector<RecordSink*>{&sink}, std::move(origin), package, std::move(image_sha256), clock) {}

void RunRecorder::SetDevice(Device device) { origin_.device = std::move(device); }

void RunRecorder::SetStationCount(std::uint64_t count) { station_count_ = count; }

void RunRecorder::SetRecordOnlyAnsweredRuns(bool only) { only_answered_ = only; }

void RunRecorder::OnRunEvent(const run::RunEvent& event) {
  if (run_over_) {
    // A new run on the same port: an open failure reports no RunStarted, so
    // the state is reset by whatever event comes first after the last end.
    run_over_ = false;
    failure_.reset();
    entries_recorded_ = 0;
    answered_ = false;
    at_gate_.reset();
    product_recorded_ = false;
    changed_sha256_.clear();
    product_serials_.clear();
    entry_serials_.clear();
  }
  tally_.OnRunEvent(event);
  if (const auto* started = std::get_if<run::RunStarted>(&event); started && started->images) {
    product_serials_ = started->images->serials();
  }
  if (const auto* begun = std::get_if<run::EntryBegun>(&event); begun && begun->image && begun->image->changed()) {
    // An image changed for this product: its record names what was sent.
    const std::span<const std::uint8_t> image(begun->image->data(), begun->image->size());
    changed_sha256_[begun->entry] = Sha256Hex(image).value_or(std::string());
    entry_serials_[begun->entry] = begun->image->serials();
  }
  if (std::holds_alternative<run::BootloaderAnswered>(event)) answered_ = true;
  if (std::holds_alternative<run::RunEnded>(event)) {
    run_over_ = true;
    // Station mode: no controller answered, so there was no product.
    if (only_answered_ && !answered_) return;
    // The gate wrote the whole run already.
    if (product_recorded_) return;
    RecordEndedEntries(tally_.product());
    // After a refusing gate the run's entries were all done; the record says
    // so, with "log-error".
    RecordProduct(at_gate_ ? *at_gate_ : tally_.product());
    return;
  }
  // Revision 1 entries end at the next EntryBegun, revision 2 at EntryChecked.
  RecordEndedEntries(tally_.product());
}

bool RunRecorder::MayComplete() {
  // The run as its completion will end it: the open entry (revision 1, or an
  // empty image) done, the product Completed.
  run::RunTally completed = tally_;
  run::RunEnded completion;
  completion.outcome = run::RunEnd::Completed;
  completed.OnRunEvent(completion);
  at_gate_ = completed.product();
  if (failure_) return false;
  RecordEndedEntries(*at_gate_);
  if (failure_) return false;
  RecordProduct(*at_gate_);
  if (failure_) return false;
  product_recorded_ = true;
  return true;
}

void RunRecorder::RecordEndedEntries(const run::ProductTally& product) {
  const std::vector<run::EntryTally>& entries = product.entries;
  for (; entries_recorded_ < entries.size(); ++entries_recorded_) {
    const run::EntryTally& tally = entries[entries_recorded_];
    if (tally.result == run::RunEnd::None) return;  // still going
    EntryRecord record;
    record.origin = origin_;
    record.time = std::chrono::system_clock::now();
    record.entry = static_cast<std::size_t>(tally.entry);
    if (tally.entry >= 0 && static_cast<std::size_t>(tally.entry) < kMaxEntries) {
      const PackageEntry& entry = package_.entries[static_cast<std::size_t>(tally.entry)];
      record.target_id = entry.target_id;
      record.description = entry.description;
    }
    record.size = tally.size;
    if (const auto changed = changed_sha256_.find(tally.entry); changed != changed_sha256_.end()) {
      record.image_sha256 = changed->second;
    } else if (static_cast<std::size_t>(tally.entry) < image_sha256_.size()) {
      record.image_sha256 = image_sha256_[static_cast<std::size_t>(tally.entry)];
    }
    if (const auto serials = entry_serials_.find(tally.entry); serials != entry_serials_.end()) {
      record.serials = serials->second;
    }
    record.revision = tally.revision;
    record.blocks = tally.blocks;
    record.resends = tally.resends;
    record.checked = tally.checked;
    record.last_block_unconfirmed = tally.last_block_unconfirmed;
    record.nothing_sent = tally.size == 0 && tally.revision.has_value();
    record.skipped = tally.skipped;
    record.result = ResultOf(tally.result);
    record.duration_ms = Milliseconds(tally.duration);
    Write(record);
  }
}

void RunRecorder::RecordProduct(const run::ProductTally& tally) {
  ProductRecord record;
  record.origin = origin_;
  record.time = std::chrono::system_clock::now();
  record.entries_programmed = tally.entries_programmed;
  record.duration_ms = Milliseconds(tally.duration);
  record.station_count = station_count_;
  record.serials = product_serials_;
  const bool every_entry = package_.file_count > 0 &&
                           tally.entries_programmed == static_cast<std::size_t>(package_.file_count);
  if (failure_) {
    // A record of this product is missing from the log: it is not programmed.
    record.result = Result::kLogError;
  } else if (tally.result == run::RunEnd::Completed && !every_entry) {
    // Never "programmed" without every entry behind it.
    record.result = Result::kLogError;
  } else {
    record.result = ResultOf(tally.result);
  }
  Write(record);
}

template <typename Record>
void RunRecorder::Write(const Record& record) {
  // Kept nowhere is not written.
  if (sinks_.empty() && !failure_) failure_ = Error(ErrorKind::Log, "the run has nowhere to keep its records");
  for (RecordSink* sink : sinks_) {
    const Status appended = sink->Append(record);
    if (!appended && !failure_) failure_ = appended.error();
  }
}

}  // namespace pkgflash::runlog
