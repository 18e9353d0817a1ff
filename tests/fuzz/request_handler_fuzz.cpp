// The simulated product's request handling fed a byte stream cut into reads at
// points the fuzzer chooses, under fault settings it chooses. Whatever the
// handler sends back must be what a line would carry: with the faults that
// keep replies intact, each output decodes, in the tool's own receiver, to a
// valid reply; nothing at all follows a hang-up.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/frame_codec.h"
#include "sim/request_handler.h"

namespace {

using namespace pkgflash;

sim::FaultOptions ChooseFaults(FuzzedDataProvider& input) {
  sim::FaultOptions faults;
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
  faults.seed = input.ConsumeIntegral<std::uint32_t>();
  return faults;
}

// True when the bytes hold a frame whose packet the tool accepts as a reply.
bool CarriesValidReply(const std::vector<std::uint8_t>& bytes) {
  protocol::FrameDecoder decoder;
  protocol::PacketBuffer packet;
  protocol::ResetDecoder(decoder);
  for (std::size_t at = 0; at < bytes.size(); at += 1024) {
    const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(1024, bytes.size() - at));
    if (protocol::FeedDecoder(decoder, packet, bytes.data() + at, count)) {
      return (packet.command() & protocol::BootReplyFlag) != 0;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const sim::FaultOptions faults = ChooseFaults(input);
  // An all-zero id (the seeds' frames use it) and a second controller.
  sim::TargetId second{};
  second.fill('A');
  sim::RequestHandler handler({sim::TargetId{}, second}, faults);
  const bool replies_intact = faults.corrupt_crc_every == 0 && !faults.echo_request;
  bool hung_up = false;
  auto now = std::chrono::steady_clock::time_point{};
  while (input.remaining_bytes() > 0) {
    const auto cut = input.ConsumeIntegralInRange<std::size_t>(0, 1024);
    const std::vector<std::uint8_t> chunk = input.ConsumeBytes<std::uint8_t>(cut);
    now += std::chrono::milliseconds{3};
    const sim::HandlerOutput out = handler.Feed(chunk.data(), chunk.size(), now);
    if (hung_up && (!out.transmissions.empty() || out.hang_up)) std::abort();
    hung_up = hung_up || out.hang_up;
    if (replies_intact && !out.transmissions.empty()) {
      std::vector<std::uint8_t> line;
      for (const auto& transmission : out.transmissions) {
        if (transmission.bytes.empty()) std::abort();
        line.insert(line.end(), transmission.bytes.begin(), transmission.bytes.end());
      }
      if (!CarriesValidReply(line)) std::abort();
    }
  }
  return 0;
}
