// The simulated product's request handling, in either protocol revision and
// under fault settings the fuzzer chooses, fed a sequence of steps: raw bytes
// cut into reads at points the fuzzer chooses, or requests the tool itself
// builds, seals and frames (probes, blocks, image checks, unknown commands)
// for one of the product's controllers or another. The sealed requests get
// past the CRC, so the revision-2 paths (refusals, resent blocks, image checks
// of any size) are reached, not only the framing.
//
// Whatever the handler sends back must be what a line would carry: with the
// faults that keep replies intact, every frame it sends decodes, in the tool's
// own receiver, to a reply the tool sorts as a reply of the handler's
// revision; a sealed request gets only the replies that answer it (a probe
// reply, the acknowledgement or refusal of its block, the image check's
// verdict); nothing at all follows a hang-up.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/boot_words.h"
#include "protocol/frame_codec.h"
#include "sim/request_handler.h"

namespace {

using namespace pkgflash;
using Kind = protocol::BootReply::Kind;

sim::FaultOptions ChooseFaults(FuzzedDataProvider& input) {
  sim::FaultOptions faults;
  faults.revision = input.ConsumeBool() ? 2 : 1;
  faults.silent = input.ConsumeIntegralInRange(0, 7) == 0;
  faults.never_acknowledge = input.ConsumeIntegralInRange(0, 7) == 0;
  faults.drop_first_acks = input.ConsumeIntegralInRange(0u, 3u);
  faults.corrupt_crc_every = input.ConsumeIntegralInRange(0u, 3u);
  faults.byte_at_a_time = input.ConsumeBool();
  faults.echo_request = input.ConsumeBool();
  faults.echo_gap = std::chrono::microseconds{input.ConsumeBool() ? 0 : 20000};
  faults.junk_bytes = input.ConsumeIntegralInRange(0u, 40u);
  faults.ack_other_block = input.ConsumeBool();
  faults.double_reply = input.ConsumeBool();
  faults.hang_up_after_acks = input.ConsumeIntegralInRange(0u, 3u);
  faults.hang_up_after_probes =
      input.ConsumeIntegralInRange(0u, 7u) < 6 ? 0 : input.ConsumeIntegralInRange(1u, 3u);
  if (input.ConsumeBool()) faults.slow_block = input.ConsumeIntegralInRange<std::uint16_t>(0, 3);
  if (input.ConsumeBool()) faults.refuse_block = input.ConsumeIntegralInRange<std::uint16_t>(0, 3);
  if (input.ConsumeBool()) faults.wrong_byte_at = input.ConsumeIntegralInRange<std::uint32_t>(0, 1023);
  faults.seed = input.ConsumeIntegral<std::uint32_t>();
  return faults;
}

// What a sealed request asks, so that its replies can be checked against it.
struct Request {
  enum class What { Probe, WriteBlock, CheckImage, Unknown } what = What::Probe;
  bool to_product = true;  // one of the product's controllers
  std::uint16_t block = 0;
};

// A request the tool builds, sealed and framed, appended to `line`.
Request BuildRequest(FuzzedDataProvider& input, const std::vector<sim::TargetId>& product,
                     std::vector<std::uint8_t>& line) {
  Request request;
  protocol::PacketBuffer packet;
  switch (input.ConsumeIntegralInRange(0, 7)) {
    case 0:
    case 1:
      request.what = Request::What::Probe;
      protocol::BuildProbe(packet);
      break;
    case 2:
    case 3:
    case 4: {
      request.what = Request::What::WriteBlock;
      // Mostly the blocks near the start, where the session's order matters.
      request.block = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint16_t>(0, 4)
                                          : input.ConsumeIntegral<std::uint16_t>();
      const std::vector<std::uint8_t> bytes =
          input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, protocol::kBlockSize));
      protocol::BuildWriteBlock(packet, request.block, bytes.data(), bytes.size(), 0xFF);
      break;
    }
    case 5:
    case 6: {
      request.what = Request::What::CheckImage;
      // Sizes the flash holds, and sizes past what any flash holds (the
      // sizes between cost a 16 MiB CRC each and would only slow the search).
      constexpr auto kPastFlash = static_cast<std::uint32_t>(sim::FlashMemory::kCapacity + 1);
      const auto image_size = input.ConsumeBool()
                                  ? input.ConsumeIntegralInRange<std::uint32_t>(0, 1024)
                                  : input.ConsumeIntegralInRange<std::uint32_t>(kPastFlash, 0xFFFFFFFF);
      protocol::BuildCheckImage(packet, image_size, input.ConsumeIntegral<std::uint16_t>());
      break;
    }
    default:
      request.what = Request::What::Unknown;
      packet.set_length(input.ConsumeIntegralInRange<std::uint16_t>(protocol::kHeaderLength, 285));
      // Not one of the requests the handler knows.
      std::uint16_t command = input.ConsumeIntegral<std::uint16_t>();
      if (command == protocol::BootCmdProbe || command == protocol::BootCmdWriteBlock ||
          command == protocol::BootCmdCheckImage) {
        command ^= 0x0100;
      }
      packet.set_command(command);
      break;
  }
  sim::TargetId target{};
  const auto pick = input.ConsumeIntegralInRange<std::size_t>(0, product.size());
  if (pick < product.size()) {
    target = product[pick];
  } else {
    target.fill('Z');
    request.to_product = false;
  }
  protocol::SealPacket(packet, target);
  std::uint8_t frame[protocol::kFrameBufferSize];
  const std::uint16_t length = protocol::EncodeFrame(packet, frame);
  line.insert(line.end(), frame, frame + length);
  return request;
}

// Every frame the tool's receiver accepts in `bytes`, sorted.
std::vector<protocol::BootReply> RepliesIn(const std::vector<std::uint8_t>& bytes) {
  std::vector<protocol::BootReply> replies;
  protocol::FrameDecoder decoder;
  protocol::PacketBuffer packet;
  protocol::ResetDecoder(decoder);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(1024, bytes.size() - at));
    std::uint16_t consumed = 0;
    const bool accepted = protocol::FeedDecoder(decoder, packet, bytes.data() + at, count, &consumed);
    if (consumed == 0) std::abort();
    at += consumed;
    if (accepted) {
      if ((packet.command() & protocol::BootReplyFlag) == 0) std::abort();
      replies.push_back(protocol::ReadReply(packet));
    }
  }
  return replies;
}

void CheckReply(const protocol::BootReply& reply, const sim::FaultOptions& faults,
                const Request* request) {
  if (reply.kind == Kind::Other) std::abort();
  const bool rev2 = faults.revision >= 2;
  if (!rev2 && reply.revision != 1) std::abort();
  if (reply.kind == Kind::ProbeReply && reply.revision != (rev2 ? 2 : 1)) std::abort();
  if (rev2 && reply.kind == Kind::BlockAck && !reply.names_block) std::abort();
  if (request == nullptr) return;
  if (!request->to_product || request->what == Request::What::Unknown) std::abort();
  switch (request->what) {
    case Request::What::Probe:
      if (reply.kind != Kind::ProbeReply) std::abort();
      break;
    case Request::What::WriteBlock: {
      if (reply.kind != Kind::BlockAck && reply.kind != Kind::BlockRefusal) std::abort();
      const std::uint16_t named =
          faults.ack_other_block && reply.kind == Kind::BlockAck ? static_cast<std::uint16_t>(request->block + 1)
                                                                 : request->block;
      if ((reply.names_block || reply.kind == Kind::BlockRefusal) && reply.block != named) std::abort();
      break;
    }
    case Request::What::CheckImage:
      if (reply.kind != Kind::CheckPassed && reply.kind != Kind::CheckFailed) std::abort();
      if (reply.kind == Kind::CheckFailed &&
          reply.reason != static_cast<std::uint16_t>(protocol::RefusalReason::ImageDiffers)) {
        std::abort();
      }
      break;
    case Request::What::Unknown:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const sim::FaultOptions faults = ChooseFaults(input);
  // An all-zero id (the seeds' frames use it) and a second controller.
  sim::TargetId second{};
  second.fill('A');
  const std::vector<sim::TargetId> product{sim::TargetId{}, second};
  sim::RequestHandler handler(product, faults);
  const bool replies_intact = faults.corrupt_crc_every == 0 && !faults.echo_request;
  bool hung_up = false;
  auto now = std::chrono::steady_clock::time_point{};
  while (input.remaining_bytes() > 0) {
    std::vector<std::uint8_t> chunk;
    Request request;
    const bool sealed = input.ConsumeBool();
    if (sealed) {
      request = BuildRequest(input, product, chunk);
    } else {
      chunk = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 1024));
    }
    now += std::chrono::milliseconds{3};
    const std::size_t events_before = handler.events().size();
    const sim::HandlerOutput out = handler.Feed(chunk.data(), chunk.size(), now);
    // Raw bytes before may have left a frame open that the sealed request's
    // first byte completes; its replies are then not all the request's own.
    const bool answers_request = sealed && handler.events().size() == events_before + 1;
    if (hung_up && (!out.transmissions.empty() || out.hang_up)) std::abort();
    hung_up = hung_up || out.hang_up;
    if (replies_intact && !out.transmissions.empty()) {
      std::vector<std::uint8_t> line;
      for (const auto& transmission : out.transmissions) {
        if (transmission.bytes.empty()) std::abort();
        line.insert(line.end(), transmission.bytes.begin(), transmission.bytes.end());
      }
      const std::vector<protocol::BootReply> replies = RepliesIn(line);
      if (replies.empty()) std::abort();
      for (const auto& reply : replies) CheckReply(reply, faults, answers_request ? &request : nullptr);
    }
  }
  return 0;
}
