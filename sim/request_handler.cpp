/*
 * Simulates the bootloaders of one product's controllers. Fed bytes go through the decoder, which
 * hands each complete packet to OnPacket; OnPacket validates it, finds the controller by target id
 * and dispatches probe, write-block and image-check requests. Replies are built as ReplyFields and
 * passed to SendReply, which frames them and applies the configured faults before queuing them as
 * Transmissions in the HandlerOutput. Flash and sessions are kept per controller, indexed in
 * targets_ order. The fault counters run across the whole product until PutIn resets them, and
 * each packet handled leaves exactly one ReceivedEvent.
 */
#include "sim/request_handler.h"

#include <algorithm>
#include <cstring>

#include "sim/wire_format.h"

namespace pkgflash::sim {

namespace {

// Requires the length field to lie between the header size and the bytes received. It recomputes
// CRC-16/Modbus over the first `length` bytes on a copy with the CRC field zeroed, so the packet
// itself is untouched, and then requires the signature.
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

// flash_ and sessions_ are sized from targets_, which works only because targets_ is declared and
// so initialised first. Seeding junk_random_ from the fault seed makes the junk reproducible.
RequestHandler::RequestHandler(std::vector<TargetId> targets, FaultOptions faults)
    : targets_(std::move(targets)),
      flash_(targets_.size()),
      sessions_(targets_.size()),
      faults_(faults),
      junk_random_(faults.seed) {}

// An unknown id gives index targets_.size(), which fails the bound check.
const FlashMemory* RequestHandler::Flash(const TargetId& target) const {
  const std::size_t index = ControllerIndex(target);
  return index < flash_.size() ? &flash_[index] : nullptr;
}

// Linear search where the first match wins. std::find returns end for an unknown id, so the result
// is targets_.size().
std::size_t RequestHandler::ControllerIndex(const TargetId& target) const {
  return static_cast<std::size_t>(std::find(targets_.begin(), targets_.end(), target) -
                                  targets_.begin());
}

// Flash and sessions are kept; only PutIn erases them.
void RequestHandler::TakeOut() {
  product_in_ = false;
  // Whatever was half received went nowhere.
  decoder_.Reset();
}

void RequestHandler::PutIn(const FaultOptions& faults) {
  product_in_ = true;
  ++products_;
  // Fresh FlashMemory objects are erased, and fresh Sessions expect block 0 again.
  flash_.assign(targets_.size(), FlashMemory());
  sessions_.assign(targets_.size(), Session());
  faults_ = faults;
  slow_block_done_ = false;
  probes_received_ = 0;
  replies_sent_ = 0;
  acks_dropped_ = 0;
  acks_sent_ = 0;
  // Reseeding repeats the same junk sequence for each product with the same seed.
  junk_random_.seed(faults.seed);
  decoder_.Reset();
}

HandlerOutput RequestHandler::Feed(const std::uint8_t* bytes, std::size_t count,
                                   std::chrono::steady_clock::time_point now) {
  HandlerOutput out;
  // While out, the bytes are dropped before the decoder, so no partial frame can build up.
  if (!product_in_) return out;
  // The decoder may call back zero or more times, and all replies collect in the one `out`.
  decoder_.Feed(bytes, count, [&](const std::uint8_t* packet, std::size_t size) {
    OnPacket(packet, size, now, out);
  });
  return out;
}

void RequestHandler::OnPacket(const std::uint8_t* packet, std::size_t size,
                              std::chrono::steady_clock::time_point now, HandlerOutput& out) {
  // After a hang-up, packets leave no event at all.
  if (hung_up_) return;
  ReceivedEvent event;
  event.at = now;
  event.product = products_;
  // The target is taken before validation, so a refused packet still names one when it is long
  // enough.
  if (size >= kOffsetTarget + 16) {
    std::copy(packet + kOffsetTarget, packet + kOffsetTarget + 16, event.target.begin());
  }
  // The foreign controller answers every packet, including invalid ones and those for other ids.
  if (faults_.foreign_controller) AnswerAsForeignController(out);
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
  const bool rev2 = faults_.revision >= 2;
  // A probe must be exactly header-sized; one with a payload falls through to kUnknownRequest.
  if (command == kCommandProbe && size == kHeaderSize) {
    event.kind = ReceivedEvent::Kind::kProbe;
    ++probes_received_;
    // Zero disables this fault. With 3, the third probe hangs up unanswered, and the reply to
    // earlier probes still goes out.
    if (faults_.hang_up_after_probes != 0 && probes_received_ >= faults_.hang_up_after_probes) {
      out.hang_up = true;
      hung_up_ = true;
    } else if (!faults_.silent) {
      // A probe starts a session: the next block expected is block 0.
      sessions_[index] = Session{};
      ReplyFields fields;
      fields.target = targets_[index];
      fields.command = command | kReplyFlag;
      // Revision 2 adds a tag, then the capability word low byte first when check32 is on.
      if (rev2) fields.after = {'B', 'L', 'K', '2'};
      if (rev2 && faults_.check32) {
        fields.after.push_back(static_cast<std::uint8_t>(kCapabilityCheck32 & 0xFF));
        fields.after.push_back(static_cast<std::uint8_t>(kCapabilityCheck32 >> 8));
      }
      SendReply(packet, size, fields, std::chrono::microseconds{0}, out);
      event.answered = true;
    }
  } else if (command == kCommandWriteBlock && size == kWriteBlockSize) {
    OnWriteBlock(packet, size, index, event, out);
  } else if (rev2 && command == kCommandCheckImage && size == kCheckImageSize) {
    OnCheckImage(packet, size, index, event, out);
  } else if (rev2 && faults_.check32 && command == kCommandCheckImage32 && size == kCheckImage32Size) {
    event.kind = ReceivedEvent::Kind::kCheckImage32;
    if (!faults_.silent) {
      // The same scheme as OnCheckImage, but compared with CRC-32 against a 32-bit field.
      const std::optional<std::vector<std::uint8_t>> flash = FlashFor(index, ReadU32(packet + kOffsetImageSize));
      const bool matches = flash && Crc32(flash->data(), flash->size()) == ReadU32(packet + kOffsetImageCrc32);
      AnswerCheck(packet, size, index, kCommandCheckImage32, matches, event, out);
    }
  } else {
    // Recorded but never answered.
    event.kind = ReceivedEvent::Kind::kUnknownRequest;
  }
  events_.push_back(event);
}

void RequestHandler::OnWriteBlock(const std::uint8_t* packet, std::size_t size, std::size_t index,
                                  ReceivedEvent& event, HandlerOutput& out) {
  event.kind = ReceivedEvent::Kind::kWriteBlock;
  // The block number is recorded even when silent or never acknowledging.
  event.block = ReadU16(packet + kOffsetBlock);
  if (faults_.silent || faults_.never_acknowledge) return;
  // Before revision 2 every block is stored, in any order and repeats included.
  if (faults_.revision < 2) {
    StoreAndAcknowledge(packet, size, index, event, out);
    return;
  }
  Session& session = sessions_[index];
  auto refuse = [&](std::uint16_t reason) {
    ReplyFields fields;
    fields.target = targets_[index];
    fields.command = kCommandWriteBlock | kReplyFlag | kRefusalFlag;
    fields.with_block = true;
    fields.block = event.block;
    // The refusal reason follows the block number, low byte first.
    fields.after = {static_cast<std::uint8_t>(reason & 0xFF), static_cast<std::uint8_t>(reason >> 8)};
    SendReply(packet, size, fields, std::chrono::microseconds{0}, out);
    event.answered = true;
    event.refused = true;
  };
  // The checks run in order: configured refusal (reason 1), resend of the last stored block,
  // out-of-order block (reason 3), then store. For example, with expected 5 and last stored 4,
  // block 4 is re-acknowledged, block 6 is refused and block 5 is stored, making expected 6.
  if (faults_.refuse_block && *faults_.refuse_block == event.block) {
    refuse(1);
  } else if (session.last_stored && *session.last_stored == event.block) {
    // A resent copy of the block just stored: its acknowledgement was late or
    // lost. Acknowledged again, not written again.
    Acknowledge(packet, size, index, event.block, std::chrono::microseconds{0}, event, out);
  } else if (event.block != session.expected) {
    refuse(3);
  } else {
    session.last_stored = event.block;
    // The 32-bit field holds block + 1 without wrapping back to 0.
    session.expected = event.block + 1U;
    StoreAndAcknowledge(packet, size, index, event, out);
  }
}

void RequestHandler::StoreAndAcknowledge(const std::uint8_t* packet, std::size_t size,
                                         std::size_t index, ReceivedEvent& event,
                                         HandlerOutput& out) {
  std::uint8_t data[kBlockBytes];
  std::memcpy(data, packet + kOffsetData, kBlockBytes);
  // The fault address is absolute in flash. For block 2, start is 2*kBlockBytes, and an address of
  // start+5 flips bit 0 of data[5]. A block not containing the address is stored unchanged.
  const std::uint32_t start = static_cast<std::uint32_t>(event.block) * kBlockBytes;
  if (faults_.wrong_byte_at && *faults_.wrong_byte_at >= start &&
      *faults_.wrong_byte_at < start + kBlockBytes) {
    data[*faults_.wrong_byte_at - start] ^= 0x01;
  }
  flash_[index].WriteBlock(event.block, data);
  std::chrono::microseconds delay = faults_.flash_write_time;
  // The slow delay applies once per product; slow_block_done_ resets only in PutIn. The reply
  // waits for the longer of the two delays, not their sum.
  if (faults_.slow_block && *faults_.slow_block == event.block && !slow_block_done_) {
    slow_block_done_ = true;
    delay = std::max(delay, faults_.slow_block_delay);
  }
  Acknowledge(packet, size, index, event.block, delay, event, out);
}

void RequestHandler::Acknowledge(const std::uint8_t* packet, std::size_t size, std::size_t index,
                                 std::uint16_t block, std::chrono::microseconds delay,
                                 ReceivedEvent& event, HandlerOutput& out) {
  // The first drop_first_acks acknowledgements vanish, counted across all blocks and
  // re-acknowledgements. The block is still stored, but the event stays unanswered. With 2, the
  // third acknowledgement is the first to go out.
  if (acks_dropped_ < faults_.drop_first_acks) {
    ++acks_dropped_;
    return;
  }
  ReplyFields fields;
  fields.target = targets_[index];
  fields.command = kCommandWriteBlock | kReplyFlag;
  // A revision 1 acknowledgement carries no block number.
  if (faults_.revision >= 2) {
    fields.with_block = true;
    fields.block = block;
  }
  if (faults_.ack_other_block) {
    fields.with_block = true;
    // Forces a block field even in revision 1; the cast wraps block 65535 to 0.
    fields.block = static_cast<std::uint16_t>(block + 1);
  }
  SendReply(packet, size, fields, delay, out);
  event.answered = true;
  ++acks_sent_;
  // This acknowledgement is already queued, so it goes out before the line closes.
  if (faults_.hang_up_after_acks != 0 && acks_sent_ >= faults_.hang_up_after_acks) {
    out.hang_up = true;
    hung_up_ = true;
  }
}

void RequestHandler::OnCheckImage(const std::uint8_t* packet, std::size_t size, std::size_t index,
                                  ReceivedEvent& event, HandlerOutput& out) {
  event.kind = ReceivedEvent::Kind::kCheckImage;
  if (faults_.silent) return;
  const std::optional<std::vector<std::uint8_t>> flash = FlashFor(index, ReadU32(packet + kOffsetImageSize));
  const bool matches = flash && Crc16Modbus(flash->data(), flash->size()) == ReadU16(packet + kOffsetImageCrc);
  AnswerCheck(packet, size, index, kCommandCheckImage, matches, event, out);
}

// Bytes() ends at the highest written block. The first resize pads a shorter flash with 0xFF, and
// the second truncates a longer one. With 1024 bytes written, an image of 1500 gets 476 bytes of
// 0xFF appended, and an image of 700 ignores everything past 700.
std::optional<std::vector<std::uint8_t>> RequestHandler::FlashFor(std::size_t index, std::uint32_t image_size) const {
  // An image longer than the flash can hold is not in it (and the size, which
  // the request names, must not make the controller copy gigabytes).
  if (image_size > FlashMemory::kCapacity) return std::nullopt;
  std::vector<std::uint8_t> flash = flash_[index].Bytes();
  flash.resize(std::max<std::size_t>(flash.size(), image_size), 0xFF);
  flash.resize(image_size);
  return flash;
}

void RequestHandler::AnswerCheck(const std::uint8_t* packet, std::size_t size, std::size_t index,
                                 std::uint16_t command, bool matches, ReceivedEvent& event, HandlerOutput& out) {
  ReplyFields fields;
  fields.target = targets_[index];
  fields.command = command | kReplyFlag;
  // A mismatch is answered with the refusal flag and reason 4.
  if (!matches) {
    fields.command |= kRefusalFlag;
    fields.with_block = true;  // bytes 26-27 are 0
    fields.after = {4, 0};
    event.refused = true;
  }
  SendReply(packet, size, fields, std::chrono::microseconds{0}, out);
  event.answered = true;
}

void RequestHandler::SendReply(const std::uint8_t* request, std::size_t size, ReplyFields fields,
                               std::chrono::microseconds delay, HandlerOutput& out) {
  // Every reply sent here counts, including probe answers and refusals, but foreign-controller
  // replies do not. With corrupt_crc_every 3, the third, sixth and so on are spoiled.
  ++replies_sent_;
  fields.spoil_crc = faults_.corrupt_crc_every != 0 && replies_sent_ % faults_.corrupt_crc_every == 0;
  const std::vector<std::uint8_t> frame = EncodeWireFrame(BuildReplyPacket(fields));

  std::vector<std::uint8_t> stream;
  if (faults_.echo_request) {
    const std::vector<std::uint8_t> echo = EncodeWireFrame({request, request + size});
    // Without a gap, the echo leads the same stream. With a gap, it is sent at once, and the reply
    // waits for the longer of its own delay and the gap.
    if (faults_.echo_gap.count() == 0) {
      stream = echo;
    } else {
      // The echo is the line's, so it comes back at once, before the controller's work.
      out.transmissions.push_back({std::chrono::microseconds{0}, echo});
      delay = std::max(delay, faults_.echo_gap);
    }
  }
  // The stream holds, in order, the echo, junk, the frame (twice when doubled) and junk again.
  AppendJunk(stream);
  stream.insert(stream.end(), frame.begin(), frame.end());
  if (faults_.double_reply) stream.insert(stream.end(), frame.begin(), frame.end());
  AppendJunk(stream);

  if (!faults_.byte_at_a_time) {
    out.transmissions.push_back({delay, std::move(stream)});
    return;
  }
  // Each byte becomes its own transmission: the first waits `delay`, and each later one waits
  // byte_gap after the one before.
  for (std::size_t i = 0; i < stream.size(); ++i) {
    out.transmissions.push_back({i == 0 ? delay : faults_.byte_gap, {stream[i]}});
  }
}

void RequestHandler::AnswerAsForeignController(HandlerOutput& out) {
  ReplyFields fields;
  // All-0xEE target bytes make the replies belong to no controller here. The replies get no faults
  // and do not count in replies_sent_.
  fields.target.fill(0xEE);
  std::vector<std::uint8_t> stream;
  for (const std::uint16_t command : {std::uint16_t{kCommandProbe | kReplyFlag},
                                      std::uint16_t{kCommandWriteBlock | kReplyFlag}}) {
    fields.command = command;
    const std::vector<std::uint8_t> frame = EncodeWireFrame(BuildReplyPacket(fields));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  out.transmissions.push_back({std::chrono::microseconds{0}, std::move(stream)});
}

void RequestHandler::AppendJunk(std::vector<std::uint8_t>& to) {
  // Everything here is ignored by a receiver between frames: lead bytes, ESC
  // followed by anything but GS, ESC FS, and plain bytes.
  unsigned left = faults_.junk_bytes;
  while (left > 0) {
    // The two-byte choice needs room for both bytes; with one byte left, it falls to a plain byte,
    // so exactly junk_bytes bytes are appended.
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
      // A plain ESC would start an escape, so it is replaced with a lead byte.
      if (plain == kEsc) plain = kLead;
      to.push_back(plain);
      --left;
    }
  }
}

}  // namespace pkgflash::sim
