#pragma once

// A programming run on a virtual clock: the two timers fire in time order with
// no real waiting, and the port's other side plays the bootloader, decoding the
// tool's frames and answering with framed replies.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "package/firmware_package.h"
#include "protocol/boot_packet.h"
#include "protocol/frame_codec.h"
#include "run/programming_link.h"
#include "run/clock.h"
#include "run/deadline_timer.h"
#include "run/programming_run.h"
#include "run/window_renderer.h"
#include "serial/port.h"

namespace pkgflash::run::testing {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// Time is kept in milliseconds from the test's start, to read like the timing table.
class VirtualClock final : public Clock {
 public:
  time_point Now() const override { return now_; }
  void AdvanceTo(time_point t) {
    if (t > now_) now_ = t;
  }
  void Advance(milliseconds d) { now_ += d; }
  double ElapsedMs() const {
    return std::chrono::duration<double, std::milli>(now_.time_since_epoch()).count();
  }

 private:
  time_point now_{};
};

inline double Ms(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// Everything the run does, in order, as short texts.
using Log = std::vector<std::string>;

// A request as the device decoded it from the tool's frame.
struct Request {
  double at_ms = 0;  // when the write began
  std::uint16_t length = 0;
  std::uint16_t command = 0;
  std::uint16_t block = 0;
  TargetId target_id{};
  Bytes data;  // the 256-byte field of a write-block request
  std::uint32_t image_size = 0;  // image check request
  std::uint16_t image_crc = 0;
  std::uint32_t image_crc32 = 0;  // 32-bit image check request
};

// The whole frame of a header-only reply.
Bytes ReplyFrame(std::uint16_t command, const TargetId& target_id = {},
                 std::optional<std::uint16_t> block = std::nullopt);
// The same frame with its CRC spoiled.
Bytes BadCrcReplyFrame(std::uint16_t command);
// The frame of a reply whose bytes after the header are `fields` (revision 2).
Bytes ReplyFrameWith(std::uint16_t command, const Bytes& fields, const TargetId& target_id = {});
// Revision 2's replies: the probe reply with "BLK2", the acknowledgement and
// refusal of `block`, the passed and failed image check.
Bytes Rev2ProbeReply(const TargetId& target_id = {});
Bytes Rev2Ack(std::uint16_t block, const TargetId& target_id = {});
Bytes Rev2Refusal(std::uint16_t block, std::uint16_t reason, const TargetId& target_id = {});
Bytes CheckPassed(const TargetId& target_id = {});
Bytes CheckFailed(const TargetId& target_id = {});
// A revision-2 probe reply of 32 bytes with `capabilities`, and the answers
// to the 32-bit image check.
Bytes Rev2ProbeReplyWith(std::uint16_t capabilities, const TargetId& target_id = {});
Bytes Check32Passed(const TargetId& target_id = {});
Bytes Check32Failed(const TargetId& target_id = {});

class DevicePort final : public serial::Port {
 public:
  // Decides the device's answer to each request; by default it answers every
  // probe and acknowledges every block, at once.
  using Responder = std::function<void(const Request&, DevicePort&)>;

  DevicePort(VirtualClock& clock, Log& log) : clock_(clock), log_(log) {}

  serial::OpenResult OpenPort(const std::string& port_name, const std::string& baud_text) override;
  serial::IoResult WriteAll(const std::uint8_t* bytes, std::uint16_t count) override;
  serial::IoResult ReadAvailable(std::uint8_t* buffer) override;
  bool WaitReadable(milliseconds limit) override;
  void ClosePort() override;
  bool IsOpen() const override { return open_; }

  // Queues bytes that arrive `delay` after now, as one delivery.
  void Deliver(const Bytes& bytes, milliseconds delay = milliseconds(0));
  static void AnswerEverything(const Request& request, DevicePort& port);
  // A revision-2 bootloader that takes every block and passes every check.
  static void AnswerEverythingRev2(const Request& request, DevicePort& port);
  // The same with the 32-bit image check: announced in its probe reply, and
  // every 0x0005 passes.
  static void AnswerEverythingCheck32(const Request& request, DevicePort& port);
  static void Silent(const Request&, DevicePort&) {}
  // From now on reads (once what has arrived is read), or else writes,
  // report the port lost with `reason`.
  void Lose(const std::string& reason, bool on_write) {
    lost_reason = reason;
    lost_on_write = on_write;
  }

  Responder responder = AnswerEverything;
  milliseconds write_duration{0};  // how long a write holds the caller
  // How long the line takes for a write's bytes after the write returned
  // (a slow adapter's queue); QueuedTime counts it down.
  milliseconds queued_duration{0};
  std::chrono::microseconds QueuedTime() const override;
  std::optional<int> fail_at_stage;
  std::optional<std::string> lost_reason;
  bool lost_on_write = false;
  std::vector<Request> requests;
  int opens = 0;

 private:
  struct Arrival {
    Clock::time_point at;
    Bytes bytes;
  };
  bool Arrived() const;

  VirtualClock& clock_;
  Log& log_;
  bool open_ = false;
  Clock::time_point queue_end_{};
  std::deque<Arrival> pending_;
  protocol::FrameDecoder decoder_;
  protocol::PacketBuffer received_;
};

// A DeadlineTimer that also writes its changes to the log.
class LoggedTimer final : public RunTimer {
 public:
  LoggedTimer(const Clock& clock, Log& log, std::string name)
      : timer(clock), log_(log), name_(std::move(name)) {}
  void SetEnabled(bool enabled) override;
  void SetInterval(int interval_ms) override;
  bool enabled() const override { return timer.enabled(); }
  int interval() const override { return timer.interval(); }

  DeadlineTimer timer;

 private:
  Log& log_;
  std::string name_;
};

// The window's controls, as last set, and every change in the log.
class WindowView final : public RunView {
 public:
  explicit WindowView(Log& log) : log_(log) {}
  void SetFilesCaption(const std::string& text) override;
  void SetFilesProgress(int position) override;
  void SetFileDescCaption(const std::string& text) override;
  void SetCurFileProgress(int position) override;
  void SetStatusText(const std::string& text) override;
  void SetOpenEnabled(bool enabled) override;
  void SetBootCancelCaption(const std::string& text) override;
  void ShowMessage(const std::string& text, const std::string& caption) override;

  std::string files_caption, file_desc_caption, status_text, boot_cancel_caption = "Загрузить !";
  int files_progress = 0, cur_file_progress = 0;
  bool open_enabled = true;
  std::vector<int> cur_file_positions;  // every position shown, in order
  std::vector<std::string> messages;    // "text | caption"

 private:
  Log& log_;
};

// Keeps every event of the run, writes those the window shows nothing for to
// the log, and hands each to the window's renderer.
class EventRecorder final : public RunObserver {
 public:
  EventRecorder(Log& log, RunObserver& renderer) : log_(log), renderer_(renderer) {}
  void OnRunEvent(const RunEvent& event) override;

  std::vector<RunEvent> events;

 private:
  Log& log_;
  RunObserver& renderer_;
};

struct EntrySpec {
  std::uint32_t size = 0;
  std::uint8_t target = 0;  // every byte of the target id
  std::string description;  // Windows-1251 bytes
};

void AddEntry(FirmwarePackage& package, const EntrySpec& spec);
Bytes ImageOf(const PackageEntry& entry);
TargetId TargetOf(std::uint8_t value);

class RunHarness {
 public:
  explicit RunHarness(const std::vector<EntrySpec>& entries);

  void Click(const std::string& port_name = "COM1", const std::string& baud_text = "38400") {
    // The window's button: a start, or a cancel while a run is on.
    if (controller.state().run_active) {
      controller.Cancel();
    } else {
      controller.Start(port_name, baud_text);
    }
  }
  // Fires the timers in time order until `until_ms` on the clock, or the run ends.
  void RunUntil(double until_ms);
  void RunFor(double ms) { RunUntil(clock.ElapsedMs() + ms); }
  // Runs until the run is no longer active (at most `limit_ms` more).
  void RunToEnd(double limit_ms = 600000);

  // The times of the requests with `command`, in ms.
  std::vector<double> TimesOf(std::uint16_t command) const;
  // The log from entry `first` on.
  std::vector<std::string> LogFrom(std::size_t first) const {
    return {log.begin() + static_cast<std::ptrdiff_t>(first), log.end()};
  }

  VirtualClock clock;
  Log log;
  FirmwarePackage package;
  DevicePort* port = nullptr;
  ProgrammingLink link;
  WindowView view;
  WindowRenderer renderer;
  EventRecorder recorder;
  LoggedTimer timer_proto;
  LoggedTimer timer_boot;
  RunController controller;

 private:
  static std::unique_ptr<serial::Port> MakePort(VirtualClock& for_clock, Log& for_log, DevicePort*& out);
};

}  // namespace pkgflash::run::testing
