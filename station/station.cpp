// Station mode: one state machine per port around the programming run.
//
// | Phase             | Happening                                   | Next                                        |
// |-------------------|---------------------------------------------|---------------------------------------------|
// | Unavailable       | reopen due, no product left in              | start a run: WaitingForProduct              |
// | Unavailable       | reopen due, a judged product may still be in| open the port: AwaitingRemoval              |
// | Unavailable       | the open fails                              | Unavailable (the system's reason), again    |
// | WaitingForProduct | entry 0's controller answers                | Programming (products + 1)                  |
// | WaitingForProduct | the port is lost                            | Unavailable; no product, nothing recorded   |
// | Programming       | the run ends Completed (and is recorded)    | verdict Good; AwaitingRemoval               |
// | Programming       | the run ends otherwise, or its record fails | verdict Bad; AwaitingRemoval                |
// | Programming       | the port is lost                            | verdict Bad; Unavailable, then AwaitingRemoval |
// | AwaitingRemoval   | entry 0's controller answers a probe        | AwaitingRemoval (its silence starts again)  |
// | AwaitingRemoval   | silent for removal_silence                  | start a run: WaitingForProduct              |
// | AwaitingRemoval   | the port is lost                            | Unavailable, then AwaitingRemoval           |
// | any               | Stop                                        | runs cancelled, ports closed: Stopped       |
//
// A product that failed is thus never programmed again before it has been
// silent for removal_silence: a port that comes back after a loss always
// looks for the product to be taken out first.
#include "station/station.h"

#include <algorithm>
#include <array>
#include <deque>
#include <tuple>
#include <utility>

#include "protocol/boot_words.h"
#include "run/programming_session.h"
#include "runlog/device_of.h"
#include "runlog/run_recorder.h"
#include "serial/serial_link.h"

namespace pkgflash::station {
namespace {

using std::chrono::milliseconds;
using Clock = run::Clock;

constexpr milliseconds kRemovalProbePeriod{100};
constexpr auto kHour = std::chrono::hours(1);
// A pass does what is due again after a tick, a few times at most.
constexpr int kMostRoundsPerTurn = 16;

bool SameEnd(const run::RunEnded& a, const run::RunEnded& b) {
  return std::tie(a.outcome, a.port_name, a.open_stage, a.reason, a.entry, a.description, a.target_id, a.block,
                  a.refusal_reason, a.cannot_confirm, a.phase, a.sends) ==
         std::tie(b.outcome, b.port_name, b.open_stage, b.reason, b.entry, b.description, b.target_id, b.block,
                  b.refusal_reason, b.cannot_confirm, b.phase, b.sends);
}

bool SameStatus(const PortStatus& a, const PortStatus& b) {
  return std::tie(a.port, a.phase, a.unavailable_reason, a.entry, a.file_count, a.description, a.entry_percent,
                  a.waiting_since, a.verdict, a.last_log_failed, a.counters.good, a.counters.bad, a.products,
                  a.serials) ==
             std::tie(b.port, b.phase, b.unavailable_reason, b.entry, b.file_count, b.description, b.entry_percent,
                      b.waiting_since, b.verdict, b.last_log_failed, b.counters.good, b.counters.bad, b.products,
                      b.serials) &&
         SameEnd(a.last_end, b.last_end);
}

std::unique_ptr<serial::Port> SerialPort(const StationPort&) { return std::make_unique<serial::SerialLink>(); }

runlog::Device DeviceNow(const StationPort& port) { return runlog::DeviceOfPort(port.path); }

}  // namespace

struct Station::Impl {
  // Hands one port's run events to the station.
  class PortEvents final : public run::RunObserver {
   public:
    PortEvents(Impl& impl, std::size_t index) : impl_(impl), index_(index) {}
    void OnRunEvent(const run::RunEvent& event) override { impl_.OnRunEvent(index_, event); }

   private:
    Impl& impl_;
    std::size_t index_;
  };

  struct Port {
    Port(Impl& impl, std::size_t index, StationPort where_given, std::unique_ptr<serial::Port> port)
        : where(std::move(where_given)), session(impl.package, std::move(port), impl.clock), events(impl, index) {
      session.AddObserver(events);
      // Probe at once, send each block as soon as it may go: a product is waited for by the station itself.
      session.SetPace(run::RunPace::AtOnce());
    }

    StationPort where;
    PortStatus status;
    PortStatus shown;  // as the observer was last told
    bool told = false;
    run::ProgrammingSession session;
    std::unique_ptr<runlog::RunRecorder> recorder;
    PortEvents events;
    std::optional<run::RunStep> step;
    bool answered = false;               // entry 0's controller answered in this run: a product is in
    std::optional<run::RunEnded> ended;  // the run's end, not yet acted on
    bool removal_pending = false;        // once open again, wait for the judged product to go
    Clock::time_point next_reopen{};
    Clock::time_point next_probe{};
    Clock::time_point last_answer{};
  };

  struct Judged {
    Clock::time_point at;
    bool good = false;
  };

  Impl(const FirmwarePackage& package_given, StationSettings settings_given, const Clock& clock_given,
       StationObserver& observer_given, std::optional<StationLog> log_given, StationIo io_given)
      : package(package_given),
        settings(std::move(settings_given)),
        clock(clock_given),
        observer(observer_given),
        log(std::move(log_given)),
        io(std::move(io_given)) {
    if (!io.make_port) io.make_port = SerialPort;
    if (!io.wait) io.wait = serial::WaitAnyReadable;
    if (!io.device_of) io.device_of = DeviceNow;
  }

  void AddPort(StationPort where) {
    const std::size_t index = ports.size();
    std::unique_ptr<serial::Port> port = io.make_port(where);
    ports.push_back(std::make_unique<Port>(*this, index, std::move(where), std::move(port)));
    Port& p = *ports.back();
    p.session.SetSkipUnchanged(settings.skip_unchanged);
    p.status.port = p.where.label.empty() ? p.where.given : p.where.label;
    p.status.file_count = package.file_count;
    if (log && log->session != nullptr) {
      if (!logged_package) {
        logged_package.emplace(package, log->package_path, log->package_sha256);
        logged_package->signer = log->package_signer;
      }
      p.recorder = log->session->RecorderFor(p.where.given, p.where.path, *logged_package, clock);
      p.recorder->SetRecordOnlyAnsweredRuns(true);
      // No product is judged good before its record is on the disk.
      p.session.SetRecord(p.recorder.get());
    }
  }

  // --- The run's events ---

  void OnRunEvent(std::size_t index, const run::RunEvent& event) {
    Port& p = *ports[index];
    // The session gave the event to the record first.
    std::visit(run::Overloaded{
                   [&](const run::RunStarted& run_started) {
                     if (run_started.images) p.status.serials = run_started.images->serials();
                     p.status.phase = PortPhase::WaitingForProduct;
                     p.status.unavailable_reason.clear();
                   },
                   [&](const run::EntryBegun& begun) {
                     if (begun.entry == 0) p.status.skipped.clear();  // another product
                     p.status.entry = begun.entry;
                     p.status.file_count = begun.file_count;
                     p.status.description = begun.description;
                     p.status.entry_percent = 0;
                   },
                   [&](const run::AwaitingBootloader&) { p.status.waiting_since = clock.Now(); },
                   [&](const run::BootloaderAnswered& answered) {
                     p.status.waiting_since.reset();
                     if (answered.entry != 0 || p.answered) return;
                     p.answered = true;
                     p.status.products += 1;
                     if (p.recorder) p.recorder->SetStationCount(p.status.products);
                     p.status.phase = PortPhase::Programming;
                   },
                   [&](const run::BlockAcknowledged& acked) {
                     if (acked.size > 0) {
                       p.status.entry_percent =
                           static_cast<int>(static_cast<std::uint64_t>(acked.done) * 100U / acked.size);
                     }
                   },
                   [&](const run::EntryChecked& checked) {
                     if (!checked.skipped) return;
                     p.status.skipped.push_back(checked.entry);
                     p.status.skipped_total += 1;
                   },
                   [&](const run::RunEnded& ended) {
                     p.ended = ended;
                     p.status.waiting_since.reset();
                     // No product was in: the port is unavailable, said at once.
                     const bool unusable = ended.outcome == run::RunEnd::OpenFailed ||
                                           ended.outcome == run::RunEnd::PortLost;
                     if (!p.answered && unusable) {
                       p.status.phase = PortPhase::Unavailable;
                       p.status.unavailable_reason = ended.reason;
                     }
                   },
                   [](const auto&) {},
               },
               event);
    // After the record: a programmed product's serials are used by then.
    if (io.stage != nullptr) io.stage->OnRunEvent(index, event);
    if (!quiet) observer.OnRunEvent(index, event);
    Publish(index);
  }

  // --- What each phase does ---

  // After every call into a port's run: a failed record ends the run, and an
  // ended run is judged and the port moves on.
  void Settle(std::size_t index) {
    Port& p = *ports[index];
    if (p.recorder && p.recorder->failure()) {
      if (!log_failure) log_failure = *p.recorder->failure();
      // An unrecorded product is not programmed: its run ends here.
      p.session.EndIfUnrecorded();
    }
    if (!p.ended) {
      Publish(index);
      return;
    }
    const run::RunEnded ended = std::move(*p.ended);
    p.ended.reset();
    p.step.reset();
    const bool product = p.answered;
    p.answered = false;
    if (!product) {
      // No product answered: nothing to judge, nothing was recorded.
      if (ended.outcome == run::RunEnd::PortLost || ended.outcome == run::RunEnd::OpenFailed) {
        MakeUnavailable(index, ended.reason, false);
      } else if (ended.outcome == run::RunEnd::EmptyPackage) {
        MakeUnavailable(index, "the package holds no image", false);
      }
      Publish(index);
      return;
    }
    Judge(index, ended);
    if (stopping) {
      Publish(index);
      return;
    }
    if (ended.outcome == run::RunEnd::PortLost) {
      MakeUnavailable(index, ended.reason, true);
    } else {
      AwaitRemoval(index);
    }
    Publish(index);
  }

  void Judge(std::size_t index, const run::RunEnded& ended) {
    Port& p = *ports[index];
    p.status.last_end = ended;
    p.status.last_log_failed = p.recorder && p.recorder->failure().has_value();
    if (stopping && ended.outcome == run::RunEnd::Cancelled && !p.status.last_log_failed) {
      // Stopped with the station: not judged.
      p.status.verdict = Verdict::None;
      return;
    }
    const bool good = ended.outcome == run::RunEnd::Completed && !p.status.last_log_failed;
    p.status.verdict = good ? Verdict::Good : Verdict::Bad;
    (good ? p.status.counters.good : p.status.counters.bad) += 1;
    (good ? totals.good : totals.bad) += 1;
    const Clock::time_point now = clock.Now();
    history.push_back({now, good});
    while (!history.empty() && history.front().at + kHour < now) history.pop_front();
  }

  void MakeUnavailable(std::size_t index, const std::string& reason, bool removal_pending) {
    Port& p = *ports[index];
    if (p.session.link().IsOpen()) p.session.link().Close();
    p.status.phase = PortPhase::Unavailable;
    p.status.unavailable_reason = reason;
    p.removal_pending = removal_pending;
    p.next_reopen = clock.Now() + settings.reopen_period;
  }

  void StartRun(std::size_t index) {
    Port& p = *ports[index];
    p.answered = false;
    p.ended.reset();
    // The run opens the port by its path now: its records name the device
    // that path leads to now, not the one it led to when the station began.
    if (p.recorder) p.recorder->SetDevice(io.device_of(p.where));
    run::ProductImages images;
    if (io.stage != nullptr) {
      Expected<run::ProductImages> staged = io.stage->Next(index);
      if (!staged) {
        // Nothing is sent to a product whose serials are not reserved; the
        // station stops as for a record that cannot be written.
        if (!log_failure) log_failure = staged.error();
        MakeUnavailable(index, staged.error().message, false);
        Publish(index);
        return;
      }
      images = std::move(*staged);
    }
    p.session.Start(p.where.path, settings.baud, std::move(images));
    if (p.session.active()) p.step.emplace(p.session.Slot(), clock);
    Settle(index);
  }

  // The run closed the port at its end; it is opened again to probe the
  // first entry's controller until it falls silent.
  void AwaitRemoval(std::size_t index) {
    Port& p = *ports[index];
    if (!p.session.link().IsOpen()) {
      const serial::OpenResult opened = p.session.link().Open(p.where.path, settings.baud);
      if (!opened.ok) {
        MakeUnavailable(index, opened.reason, true);
        return;
      }
    }
    p.session.link().ResetDecoder();
    p.status.phase = PortPhase::AwaitingRemoval;
    p.status.unavailable_reason.clear();
    p.removal_pending = false;
    const Clock::time_point now = clock.Now();
    p.last_answer = now;
    p.next_probe = now;
  }

  // What is due on one port; true when it did something (look again).
  bool Due(std::size_t index, Clock::time_point& wake) {
    Port& p = *ports[index];
    const Clock::time_point now = clock.Now();
    switch (p.status.phase) {
      case PortPhase::Stopped:
        return false;
      case PortPhase::Unavailable:
        if (now < p.next_reopen) {
          wake = std::min(wake, p.next_reopen);
          return false;
        }
        if (p.removal_pending) {
          AwaitRemoval(index);
          Publish(index);
        } else {
          StartRun(index);
        }
        return true;
      case PortPhase::WaitingForProduct:
      case PortPhase::Programming: {
        if (!p.step) return false;
        // The first entry's controller answers when a product is put in,
        // which may take all day; the rest belong to a product that is in.
        std::optional<milliseconds> limit;
        if (p.session.controller().state().current_file > 0) limit = settings.later_entry_probe_limit;
        const run::RunStep::Outcome outcome = p.step->Turn(limit, wake);
        if (outcome == run::RunStep::Outcome::Waiting) return false;
        Settle(index);
        return true;
      }
      case PortPhase::AwaitingRemoval:
        return RemovalDue(index, wake);
    }
    return false;
  }

  bool RemovalDue(std::size_t index, Clock::time_point& wake) {
    Port& p = *ports[index];
    const Clock::time_point now = clock.Now();
    const Clock::time_point silent_at = p.last_answer + settings.removal_silence;
    if (now >= silent_at) {
      // Taken out (or its application runs now): wait for the next product.
      p.session.link().Close();
      StartRun(index);
      return true;
    }
    if (now >= p.next_probe) {
      p.next_probe = std::max(p.next_probe + kRemovalProbePeriod, now);
      protocol::BuildProbe(p.session.link().request());
      const serial::IoResult sent = p.session.link().SendPacket(package.entries.front().target_id);
      if (sent.lost) {
        MakeUnavailable(index, sent.reason, true);
        Publish(index);
      }
      return true;
    }
    wake = std::min({wake, p.next_probe, silent_at});
    return false;
  }

  void RemovalReadable(std::size_t index) {
    Port& p = *ports[index];
    // Only the first entry's controller tells that the product is still in:
    // another answering on the line says nothing about this one.
    const TargetId& first = package.entries.front().target_id;
    bool answered = false;
    const serial::IoResult read = p.session.link().ReadFrames(
        [&first](const protocol::PacketBuffer& packet) {
          const protocol::BootReply reply = protocol::ReadReply(packet);
          return reply.kind == protocol::BootReply::Kind::ProbeReply && reply.target_id == first;
        },
        &answered);
    if (read.lost) {
      MakeUnavailable(index, read.reason, true);
      Publish(index);
      return;
    }
    if (answered) p.last_answer = clock.Now();
  }

  void Turn(milliseconds limit) {
    if (!started || stopped) {
      // Nothing to do, and no port to wait on: the wait is the limit.
      waited.clear();
      io.wait(waited, limit, ready);
      return;
    }
    Clock::time_point wake{};
    for (int round = 0; round < kMostRoundsPerTurn; ++round) {
      wake = clock.Now() + limit;
      bool again = false;
      for (std::size_t i = 0; i < ports.size(); ++i) again = Due(i, wake) || again;
      if (!again) break;
    }
    waited.clear();
    waited_port.clear();
    for (std::size_t i = 0; i < ports.size(); ++i) {
      Port& p = *ports[i];
      const bool running = p.step && p.session.active();
      if (running || (p.status.phase == PortPhase::AwaitingRemoval && p.session.link().IsOpen())) {
        waited.push_back(&p.session.link().port());
        waited_port.push_back(i);
      }
    }
    io.wait(waited, run::WaitUntil(clock, wake), ready);
    for (std::size_t k = 0; k < waited.size(); ++k) {
      if (!ready[k]) continue;
      const std::size_t i = waited_port[k];
      Port& p = *ports[i];
      if (p.status.phase == PortPhase::AwaitingRemoval) {
        RemovalReadable(i);
      } else if (p.step) {
        p.step->Readable();
        Settle(i);
      }
    }
  }

  void Stop() {
    if (stopped) return;
    stopping = true;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      Port& p = *ports[i];
      p.session.Cancel();
      Settle(i);
      if (p.session.link().IsOpen()) p.session.link().Close();
      p.step.reset();
      p.status.phase = PortPhase::Stopped;
      p.status.unavailable_reason.clear();
      Publish(i);
    }
    stopped = true;
  }

  void Publish(std::size_t index) {
    Port& p = *ports[index];
    if (quiet || (p.told && SameStatus(p.status, p.shown))) return;
    p.shown = p.status;
    p.told = true;
    observer.OnPortChanged(index, p.status);
  }

  const FirmwarePackage& package;
  const StationSettings settings;
  const Clock& clock;
  StationObserver& observer;
  const std::optional<StationLog> log;
  StationIo io;
  std::optional<runlog::LoggedPackage> logged_package;  // with a log: made once, for every port's recorder
  std::vector<std::unique_ptr<Port>> ports;
  Counters totals;
  std::deque<Judged> history;
  std::optional<Error> log_failure;
  bool started = false;
  bool stopping = false;
  bool stopped = false;
  bool quiet = false;  // while destroyed: the observer may be gone
  std::vector<serial::Port*> waited;
  std::vector<std::size_t> waited_port;
  std::vector<bool> ready;
};

Station::Station(const FirmwarePackage& package, std::vector<StationPort> ports, StationSettings settings,
                 const run::Clock& clock, StationObserver& observer, std::optional<StationLog> log, StationIo io)
    : impl_(std::make_unique<Impl>(package, std::move(settings), clock, observer, std::move(log), std::move(io))) {
  for (StationPort& port : ports) impl_->AddPort(std::move(port));
}

Station::~Station() {
  // Runs still going are cancelled (and recorded so), without a word to an
  // observer that may be gone by now.
  impl_->quiet = true;
  impl_->Stop();
}

void Station::Start() {
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  for (std::size_t i = 0; i < impl_->ports.size(); ++i) impl_->StartRun(i);
}

void Station::Turn(std::chrono::milliseconds limit) { impl_->Turn(limit); }

void Station::Stop() { impl_->Stop(); }

std::size_t Station::port_count() const { return impl_->ports.size(); }

const PortStatus& Station::status(std::size_t port) const { return impl_->ports.at(port)->status; }

Counters Station::totals() const { return impl_->totals; }

Counters Station::LastHour(run::Clock::time_point now) const {
  Counters counters;
  for (const Impl::Judged& judged : impl_->history) {
    if (judged.at > now || judged.at + kHour <= now) continue;
    (judged.good ? counters.good : counters.bad) += 1;
  }
  return counters;
}

const std::optional<Error>& Station::log_failure() const { return impl_->log_failure; }

}  // namespace pkgflash::station
