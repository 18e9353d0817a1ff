#include "sim/request_handler.h"

#include <algorithm>
#include <cstring>

#include "sim/wire_format.h"

namespace pkgflash::sim {

namespace {

bool PacketIsValid(const std::uint8_t* packet, std::size_t size) {
  const std::uint16_t length = ReadU16(packet + kOffsetLength);
  if (length < kHeaderSize || length > size) return false;
  std::uint8_t copy[kMaxPacket];
  std::memcpy(copy, packet, length);
  copy[kOffsetCrc] = 0;
  copy[kOffsetCrc + 1] = 0;
  if (Crc16Modbus(copy, length) != ReadU16(packet + kOffsetCrc)) return false;
  return std::memcmp(packet + kOffsetSignature, "BOOT", 4) == 0;
}

}  // namespace

RequestHandler::RequestHandler(std::vector<TargetId> targets, FaultOptions faults)
    : targets_(std::move(targets)),
      flash_(targets_.size()),
      faults_(faults),
      junk_random_(faults.seed) {}

const FlashMemory* RequestHandler::Flash(const TargetId& target) const {
  const std::size_t index = ControllerIndex(target);
  return index < flash_.size() ? &flash_[index] : nullptr;
}

std::size_t RequestHandler::ControllerIndex(const TargetId& target) const {
  return static_cast<std::size_t>(std::find(targets_.begin(), targets_.end(), target) -
                                  targets_.begin());
}

HandlerOutput RequestHandler::Feed(const std::uint8_t* bytes, std::size_t count,
                                   std::chrono::steady_clock::time_point now) {
  HandlerOutput out;
  decoder_.Feed(bytes, count, [&](const std::uint8_t* packet, std::size_t size) {
    OnPacket(packet, size, now, out);
  });
  return out;
}

void RequestHandler::OnPacket(const std::uint8_t* packet, std::size_t size,
                              std::chrono::steady_clock::time_point now, HandlerOutput& out) {
  if (hung_up_) return;
  ReceivedEvent event;
  event.at = now;
  if (size >= kOffsetTarget + 16) {
    std::copy(packet + kOffsetTarget, packet + kOffsetTarget + 16, event.target.begin());
  }
  if (!PacketIsValid(packet, size)) {
    event.kind = ReceivedEvent::Kind::kRefused;
    events_.push_back(event);
    return;
  }
  const std::size_t index = ControllerIndex(event.target);
  if (index == targets_.size()) {
    event.kind = ReceivedEvent::Kind::kOtherTarget;
    events_.push_back(event);
    return;
  }
  const std::uint16_t command = ReadU16(packet + kOffsetCommand);
  if (command == kCommandProbe && size == kHeaderSize) {
    event.kind = ReceivedEvent::Kind::kProbe;
    if (!faults_.silent) {
      SendReply(packet, size, targets_[index], command | kReplyFlag, 0,
                std::chrono::microseconds{0}, out);
      event.answered = true;
    }
  } else if (command == kCommandWriteBlock && size == kWriteBlockSize) {
    event.kind = ReceivedEvent::Kind::kWriteBlock;
    event.block = ReadU16(packet + kOffsetBlock);
    if (!faults_.silent && !faults_.never_acknowledge) {
      flash_[index].WriteBlock(event.block, packet + kOffsetData);
      if (acks_dropped_ < faults_.drop_first_acks) {
        ++acks_dropped_;
      } else {
        SendReply(packet, size, targets_[index], command | kReplyFlag, event.block,
                  faults_.flash_write_time, out);
        event.answered = true;
        ++acks_sent_;
        if (faults_.hang_up_after_acks != 0 && acks_sent_ >= faults_.hang_up_after_acks) {
          out.hang_up = true;
          hung_up_ = true;
        }
      }
    }
  } else {
    event.kind = ReceivedEvent::Kind::kUnknownRequest;
  }
  events_.push_back(event);
}

void RequestHandler::SendReply(const std::uint8_t* request, std::size_t size,
                               const TargetId& target, std::uint16_t command,
                               std::uint16_t block, std::chrono::microseconds delay,
                               HandlerOutput& out) {
  ++replies_sent_;
  ReplyFields fields;
  fields.target = target;
  fields.command = command;
  if (faults_.ack_other_block && command == (kCommandWriteBlock | kReplyFlag)) {
    fields.with_block = true;
    fields.block = static_cast<std::uint16_t>(block + 1);
  }
  fields.spoil_crc = faults_.corrupt_crc_every != 0 && replies_sent_ % faults_.corrupt_crc_every == 0;
  const std::vector<std::uint8_t> frame = EncodeWireFrame(BuildReplyPacket(fields));

  std::vector<std::uint8_t> stream;
  if (faults_.echo_request) {
    const std::vector<std::uint8_t> echo = EncodeWireFrame({request, request + size});
    if (faults_.echo_gap.count() == 0) {
      stream = echo;
    } else {
      // The echo is the line's, so it comes back at once, before the controller's work.
      out.transmissions.push_back({std::chrono::microseconds{0}, echo});
      delay = std::max(delay, faults_.echo_gap);
    }
  }
  AppendJunk(stream);
  stream.insert(stream.end(), frame.begin(), frame.end());
  if (faults_.double_reply) stream.insert(stream.end(), frame.begin(), frame.end());
  AppendJunk(stream);

  if (!faults_.byte_at_a_time) {
    out.transmissions.push_back({delay, std::move(stream)});
    return;
  }
  for (std::size_t i = 0; i < stream.size(); ++i) {
    out.transmissions.push_back({i == 0 ? delay : faults_.byte_gap, {stream[i]}});
  }
}

void RequestHandler::AppendJunk(std::vector<std::uint8_t>& to) {
  // Everything here is ignored by a receiver between frames: lead bytes, ESC
  // followed by anything but GS, ESC FS, and plain bytes.
  unsigned left = faults_.junk_bytes;
  while (left > 0) {
    const auto pick = junk_random_() % 4;
    if (pick == 0) {
      to.push_back(kLead);
      --left;
    } else if (pick == 1 && left >= 2) {
      std::uint8_t partner = static_cast<std::uint8_t>(junk_random_());
      if (partner == kGs) partner = kFs;
      to.push_back(kEsc);
      to.push_back(partner);
      left -= 2;
    } else {
      std::uint8_t plain = static_cast<std::uint8_t>(junk_random_());
      if (plain == kEsc) plain = kLead;
      to.push_back(plain);
      --left;
    }
  }
}

}  // namespace pkgflash::sim
