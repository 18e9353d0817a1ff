/*
 * Plays the bootloader side of a serial link on a virtual clock and drives the run controller
 * through it. DevicePort decodes each frame the tool writes into a Request and hands it to a
 * responder. The responder queues framed replies with Deliver, and reads take them once the clock
 * reaches their arrival time. The reply builders seal a packet and encode it into a frame trimmed
 * to its encoded length. RunHarness owns every part of the run, and RunUntil fires the two timers'
 * ticks in deadline order, advancing the clock between them, so tests see a real run's log and
 * events without waiting.
 */
#include "tests/run/run_fixture.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "protocol/boot_words.h"

namespace pkgflash::run::testing {

Bytes ReplyFrame(std::uint16_t command, const TargetId& target_id,
                 std::optional<std::uint16_t> block) {
  protocol::PacketBuffer packet;
  // A reply that carries a block gets the fixed length 28 and its block number; any other reply is
  // header-only.
  packet.set_length(block ? 28 : protocol::kHeaderLength);
  packet.set_command(command);
  if (block) packet.set_block(*block);
  protocol::SealPacket(packet, target_id);
  // The frame starts at the largest encoded size and is cut to the byte count EncodeFrame returns,
  // so callers get exactly the bytes on the line.
  Bytes frame(protocol::kFrameBufferSize);
  frame.resize(protocol::EncodeFrame(packet, frame.data()));
  return frame;
}

Bytes BadCrcReplyFrame(std::uint16_t command) {
  Bytes frame = ReplyFrame(command);
  // Byte 5 of the frame is the CRC's high byte (lead, ESC, GS, length, crc low).
  frame[5] ^= 0x01;
  // Keeps the spoiled byte from becoming the escape byte, so the frame keeps its layout and only
  // the CRC is wrong. In that case the two flips together change bit 1 of the original byte
  // instead of bit 0.
  if (frame[5] == protocol::kEsc) frame[5] ^= 0x03;
  return frame;
}

Bytes ReplyFrameWith(std::uint16_t command, const Bytes& fields, const TargetId& target_id) {
  protocol::PacketBuffer packet;
  packet.set_length(static_cast<std::uint16_t>(protocol::kHeaderLength + fields.size()));
  packet.set_command(command);
  // Precondition: the header plus `fields` must fit in the packet buffer; nothing here checks it.
  std::copy(fields.begin(), fields.end(), packet.bytes.begin() + protocol::kHeaderLength);
  protocol::SealPacket(packet, target_id);
  Bytes frame(protocol::kFrameBufferSize);
  frame.resize(protocol::EncodeFrame(packet, frame.data()));
  return frame;
}

namespace {
// Little-endian, low byte first: 0x0102 gives {0x02, 0x01}.
Bytes Le16(std::uint16_t v) { return {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)}; }
}  // namespace

Bytes Rev2ProbeReply(const TargetId& target_id) {
  return ReplyFrameWith(0x8000, {'B', 'L', 'K', '2'}, target_id);
}
Bytes Rev2Ack(std::uint16_t block, const TargetId& target_id) {
  return ReplyFrameWith(0x8003, Le16(block), target_id);
}
Bytes Rev2Refusal(std::uint16_t block, std::uint16_t reason, const TargetId& target_id) {
  // The fields are the block, then the reason, each two bytes little-endian: block 1 with reason 1
  // gives {1, 0, 1, 0}.
  Bytes fields = Le16(block);
  const Bytes r = Le16(reason);
  fields.insert(fields.end(), r.begin(), r.end());
  return ReplyFrameWith(0xC003, fields, target_id);
}
Bytes Rev2ProbeReplyWith(std::uint16_t capabilities, const TargetId& target_id) {
  Bytes fields = {'B', 'L', 'K', '2'};
  const Bytes bits = Le16(capabilities);
  fields.insert(fields.end(), bits.begin(), bits.end());
  return ReplyFrameWith(0x8000, fields, target_id);
}
Bytes Check32Passed(const TargetId& target_id) { return ReplyFrameWith(0x8005, {}, target_id); }
Bytes Check32Failed(const TargetId& target_id) { return ReplyFrameWith(0xC005, {0, 0, 4, 0}, target_id); }
Bytes CheckPassed(const TargetId& target_id) { return ReplyFrameWith(0x8004, {}, target_id); }
Bytes CheckFailed(const TargetId& target_id) {
  return ReplyFrameWith(0xC004, {0, 0, 4, 0}, target_id);
}

serial::OpenResult DevicePort::OpenPort(const std::string& port_name, const std::string& baud_text) {
  log_.push_back("open " + port_name + " " + baud_text);
  ++opens;
  // A failing open is still logged and counted in `opens`, and the port stays closed, so a later
  // read or write throws.
  if (fail_at_stage) return {false, *fail_at_stage, "no such device"};
  open_ = true;
  return {true, 0, {}};
}

std::chrono::microseconds DevicePort::QueuedTime() const {
  // Once the clock passes the end of the queue, nothing is left. Otherwise the rest is returned: a
  // 5 ms queue after a write ending at 100 ms leaves 3000 µs at 102 ms.
  if (clock_.Now() >= queue_end_) return std::chrono::microseconds(0);
  return std::chrono::duration_cast<std::chrono::microseconds>(queue_end_ - clock_.Now());
}

serial::IoResult DevicePort::WriteAll(const std::uint8_t* bytes, std::uint16_t count) {
  if (!open_) throw std::logic_error("write on a closed port");
  // A port lost on write fails every write from then on, before the clock moves or any byte
  // reaches the decoder.
  if (lost_reason && lost_on_write) {
    log_.push_back("write lost");
    return {0, true, *lost_reason};
  }
  // Read before the clock advances, so `at_ms` is when the write began, not when it returned.
  const double at = clock_.ElapsedMs();
  clock_.Advance(write_duration);
  queue_end_ = clock_.Now() + queued_duration;
  for (std::uint16_t i = 0; i < count; ++i) {
    // Bytes go to the decoder one at a time, so one write holding several frames yields one
    // request per frame, each answered before the next is decoded.
    if (!protocol::FeedDecoder(decoder_, received_, bytes + i, 1)) continue;
    Request request;
    request.at_ms = at;
    request.length = received_.length();
    request.command = received_.command();
    std::copy_n(received_.bytes.begin() + protocol::BootPacket::kTargetId, 16,
                request.target_id.begin());
    // Only a request of the write-block length gets a block number and data; every other request
    // keeps block 0 and empty data.
    if (request.length == protocol::kWriteBlockLength) {
      request.block = received_.block();
      request.data.assign(received_.data(), received_.data() + protocol::kBlockSize);
    }
    const auto& b = received_.bytes;
    // Reads four bytes little-endian from `field` in the decoded packet.
    const auto le32 = [&](std::size_t field) {
      return static_cast<std::uint32_t>(b[field] | (b[field + 1] << 8) | (b[field + 2] << 16)) |
             (static_cast<std::uint32_t>(b[field + 3]) << 24);
    };
    if (request.command == protocol::BootCmdCheckImage) {
      request.image_size = le32(26);
      request.image_crc = static_cast<std::uint16_t>(b[30] | (b[31] << 8));
    }
    if (request.command == protocol::BootCmdCheckImage32) {
      request.image_size = le32(26);
      request.image_crc32 = le32(30);
    }
    // Any command other than the probe and the two checks is logged as a block send.
    log_.push_back(request.command == protocol::BootCmdProbe          ? "send probe"
                   : request.command == protocol::BootCmdCheckImage   ? "send check"
                   : request.command == protocol::BootCmdCheckImage32 ? "send check32"
                                                                      : "send block " + std::to_string(request.block));
    requests.push_back(request);
    // The responder runs at the clock time after the write, so a delivery with no delay is
    // readable at once.
    responder(requests.back(), *this);
  }
  // Reports every byte written whenever the port is not lost.
  return {count, false, {}};
}

bool DevicePort::Arrived() const { return !pending_.empty() && pending_.front().at <= clock_.Now(); }

serial::IoResult DevicePort::ReadAvailable(std::uint8_t* buffer) {
  if (!open_) throw std::logic_error("read on a closed port");
  // A port lost on read still hands over everything already arrived; only then do reads report the
  // loss.
  if (lost_reason && !lost_on_write && !Arrived()) {
    log_.push_back("read lost");
    return {0, true, *lost_reason};
  }
  std::size_t n = 0;
  // A read takes at most kReadSize bytes and may split a delivery, leaving its tail at the front
  // of the queue for the next read.
  while (n < serial::kReadSize && Arrived()) {
    Bytes& bytes = pending_.front().bytes;
    const std::size_t take = std::min(bytes.size(), serial::kReadSize - n);
    std::memcpy(buffer + n, bytes.data(), take);
    n += take;
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    if (bytes.empty()) pending_.pop_front();
  }
  return {n, false, {}};
}

bool DevicePort::WaitReadable(milliseconds limit) {
  // Returns at once when there is data or a read loss, so the caller reads and sees it without
  // waiting out the limit.
  if (Arrived() || (lost_reason && !lost_on_write)) return true;
  Clock::time_point until = clock_.Now() + limit;
  // Stops at the next delivery if it comes before the limit: with a reply due in 7 ms and a 100 ms
  // limit, the clock moves 7 ms and this returns true.
  if (!pending_.empty()) until = std::min(until, pending_.front().at);
  clock_.AdvanceTo(until);
  return Arrived();
}

void DevicePort::ClosePort() {
  log_.push_back("close");
  open_ = false;
}

void DevicePort::Deliver(const Bytes& bytes, milliseconds delay) {
  const Clock::time_point at = clock_.Now() + delay;
  // Bytes keep their order on the line: nothing overtakes an earlier delivery.
  const Clock::time_point after = pending_.empty() ? at : std::max(at, pending_.back().at);
  pending_.push_back({after, bytes});
}

void DevicePort::AnswerEverything(const Request& request, DevicePort& port) {
  // Every request, of any command, gets a header-only reply carrying the request's command with
  // the reply flag, at once.
  port.Deliver(ReplyFrame(static_cast<std::uint16_t>(request.command | protocol::BootReplyFlag),
                          request.target_id));
}

void DevicePort::AnswerEverythingRev2(const Request& request, DevicePort& port) {
  switch (request.command) {
    case protocol::BootCmdProbe:
      port.Deliver(Rev2ProbeReply(request.target_id));
      break;
    case protocol::BootCmdWriteBlock:
      port.Deliver(Rev2Ack(request.block, request.target_id));
      break;
    case protocol::BootCmdCheckImage:
      port.Deliver(CheckPassed(request.target_id));
      break;
    // Any other command, including the 32-bit check, gets no reply.
    default:
      break;
  }
}

void DevicePort::AnswerEverythingCheck32(const Request& request, DevicePort& port) {
  switch (request.command) {
    case protocol::BootCmdProbe:
      port.Deliver(Rev2ProbeReplyWith(protocol::kCapabilityCheck32, request.target_id));
      break;
    case protocol::BootCmdCheckImage32:
      port.Deliver(Check32Passed(request.target_id));
      break;
    default:
      // Blocks, and any other command, are answered as by the revision-2 bootloader.
      AnswerEverythingRev2(request, port);
      break;
  }
}

void LoggedTimer::SetEnabled(bool enabled) {
  // Each change is logged before it reaches the real timer.
  log_.push_back(name_ + (enabled ? " on" : " off"));
  timer.SetEnabled(enabled);
}

void LoggedTimer::SetInterval(int interval_ms) {
  log_.push_back(name_ + " " + std::to_string(interval_ms) + " ms");
  timer.SetInterval(interval_ms);
}

void WindowView::SetFilesCaption(const std::string& text) {
  files_caption = text;
  log_.push_back("LabelFiles " + text);
}
void WindowView::SetFilesProgress(int position) {
  files_progress = position;
  log_.push_back("ProgressBarFiles " + std::to_string(position));
}
void WindowView::SetFileDescCaption(const std::string& text) {
  file_desc_caption = text;
  log_.push_back("LabelFileDesc " + text);
}
void WindowView::SetCurFileProgress(int position) {
  cur_file_progress = position;
  // Unlike the other controls, every position is kept as well as the last one.
  cur_file_positions.push_back(position);
  log_.push_back("ProgressBarCurFile " + std::to_string(position));
}
void WindowView::SetStatusText(const std::string& text) {
  status_text = text;
  log_.push_back("status " + text);
}
void WindowView::SetOpenEnabled(bool enabled) {
  open_enabled = enabled;
  log_.push_back(enabled ? "ButtonOpen on" : "ButtonOpen off");
}
void WindowView::SetBootCancelCaption(const std::string& text) {
  boot_cancel_caption = text;
  log_.push_back("ButtonBootCancel " + text);
}
void WindowView::ShowMessage(const std::string& text, const std::string& caption) {
  messages.push_back(text + " | " + caption);
  log_.push_back("box " + text + " | " + caption);
}

void EventRecorder::OnRunEvent(const RunEvent& event) {
  events.push_back(event);
  // Only events the window shows nothing for are logged here, and before the renderer sees the
  // event, so these lines come before the renderer's log lines for the same event.
  if (const auto* ack = std::get_if<BlockAcknowledged>(&event); ack && ack->after_resend) {
    log_.push_back("acknowledged after resend, entry " + std::to_string(ack->entry));
  }
  if (const auto* checked = std::get_if<EntryChecked>(&event)) {
    log_.push_back((checked->skipped ? "skipped entry " : "checked entry ") + std::to_string(checked->entry));
  }
  renderer_.OnRunEvent(event);
}

TargetId TargetOf(std::uint8_t value) {
  TargetId id;
  // Every byte of the id is `value`, so TargetOf(0x11) matches an entry added with target 0x11.
  id.fill(value);
  return id;
}

void AddEntry(FirmwarePackage& package, const EntrySpec& spec) {
  // Fills the slot at file_count and then counts it; the caller must keep within the package's
  // entry array.
  PackageEntry& entry = package.entries[static_cast<std::size_t>(package.file_count)];
  entry.target_id = TargetOf(spec.target);
  // A description longer than kTextFieldSize is cut to that size.
  std::copy_n(spec.description.begin(), std::min(spec.description.size(), kTextFieldSize),
              entry.description.begin());
  entry.size = spec.size;
  // A zero-size entry still gets a one-byte buffer.
  entry.data = std::make_unique<std::uint8_t[]>(spec.size == 0 ? 1 : spec.size);
  for (std::uint32_t i = 0; i < spec.size; ++i) {
    // Distinct per entry and per block; never 0xFF, so a padded tail shows.
    entry.data[i] = static_cast<std::uint8_t>((i * 7 + i / 256 + spec.target) % 0xFF);
  }
  ++package.file_count;
}

Bytes ImageOf(const PackageEntry& entry) { return {entry.data.get(), entry.data.get() + entry.size}; }

std::unique_ptr<serial::Port> RunHarness::MakePort(VirtualClock& for_clock, Log& for_log, DevicePort*& out) {
  auto made = std::make_unique<DevicePort>(for_clock, for_log);
  // The link owns the port; the harness keeps a plain pointer to it for tests. `port` is declared
  // before `link`, so its default null is set first and this assignment stands.
  out = made.get();
  return made;
}

RunHarness::RunHarness(const std::vector<EntrySpec>& entries)
    : link(MakePort(clock, log, port)),
      view(log),
      renderer(view),
      recorder(log, renderer),
      timer_proto(clock, log, "TimerProto"),
      timer_boot(clock, log, "TimerBoot"),
      controller(package, link, recorder, timer_proto, timer_boot) {
  for (const EntrySpec& spec : entries) AddEntry(package, spec);
  // Set on the inner timer, so the setting does not appear in the log.
  timer_proto.timer.SetInterval(10);  // stored with the window
}

void RunHarness::RunUntil(double until_ms) {
  const auto until = Clock::time_point(std::chrono::duration_cast<Clock::time_point::duration>(
      std::chrono::duration<double, std::milli>(until_ms)));
  while (true) {
    const auto proto = timer_proto.timer.deadline();
    const auto boot = timer_boot.timer.deadline();
    // With both timers off, this returns without moving the clock on to `until_ms`, so the clock
    // stays at the last tick.
    if (!proto && !boot) return;
    // On a tie the receive poll goes first.
    const bool proto_first = proto && (!boot || *proto <= *boot);
    const Clock::time_point next = proto_first ? *proto : *boot;
    // A deadline past `until_ms` is left for a later call, and the clock stops at `until_ms`.
    if (next > until) break;
    clock.AdvanceTo(next);
    if (proto_first) {
      timer_proto.timer.TakeTick();
      controller.ReplyTimerTick();
    } else {
      timer_boot.timer.TakeTick();
      controller.RequestTimerTick();
    }
  }
  clock.AdvanceTo(until);
}

void RunHarness::RunToEnd(double limit_ms) {
  // The limit counts from the present clock; the default is 600000 ms of virtual time.
  const double until = clock.ElapsedMs() + limit_ms;
  RunUntil(until);
  if (controller.state().run_active) throw std::runtime_error("the run did not end");
}

std::vector<double> RunHarness::TimesOf(std::uint16_t command) const {
  std::vector<double> times;
  for (const Request& r : port->requests) {
    // In the order the requests were sent, as the write's start time.
    if (r.command == command) times.push_back(r.at_ms);
  }
  return times;
}

}  // namespace pkgflash::run::testing
