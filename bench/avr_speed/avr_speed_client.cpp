// Programs one image into the controller TARGET on PORT as `pkgflash program`
// does with a revision-2 bootloader: probes every 100 ms until answered, sends
// each block (resent every 500 ms, five sends at most) until it is
// acknowledged by number, each as soon as the acknowledgement before it has
// come, then checks the image. Prints the seconds from the
// first probe to the check's answer; exit status 0 only if the check passed.
//   avr_speed_client PORT BAUD IMAGE TARGET
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/boot_client.h"

using namespace boot_client;
using std::chrono::milliseconds;

namespace {

// Sends `frame` until a reply with `command` (and `block`, if given) comes.
std::optional<Reply> Ask(PortClient& client, const Bytes& frame, std::uint16_t command,
                         int block = -1) {
  for (int send = 0; send < 5; ++send) {
    client.Send(frame);
    const auto until = std::chrono::steady_clock::now() + milliseconds(500);
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto reply = client.Receive(left);
      if (!reply) break;
      if (!reply->valid) continue;
      if ((reply->command() & 0xC000) == 0xC000) return reply;  // refused
      if (reply->command() == command && (block < 0 || reply->block() == block)) return reply;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: avr_speed_client PORT BAUD IMAGE TARGET\n");
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  const Bytes image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const Id id = IdOf(argv[4]);
  PortClient client;
  std::string error;
  if (!client.Open(argv[1], static_cast<unsigned>(std::stoul(argv[2])), error)) {
    std::fprintf(stderr, "avr_speed_client: %s\n", error.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto reply = client.Exchange(Frame(ProbePacket(id)), milliseconds(100));
    if (reply && reply->valid && reply->command() == 0x8000) break;
  }
  for (std::size_t n = 0; n * 256 < image.size(); ++n) {
    Bytes data(image.begin() + static_cast<long>(n * 256),
               image.begin() + static_cast<long>(std::min(image.size(), (n + 1) * 256)));
    data.resize(256, 0xFF);
    const auto block = static_cast<std::uint16_t>(n);
    auto reply = Ask(client, Frame(WriteBlockPacket(id, block, data)), 0x8003, block);
    if (!reply || reply->command() != 0x8003) {
      std::fprintf(stderr, "avr_speed_client: block %zu not acknowledged\n", n);
      return 1;
    }
  }
  auto reply = Ask(client,
                   Frame(CheckImagePacket(id, static_cast<std::uint32_t>(image.size()),
                                          Crc16Modbus(image))),
                   kImageChecked);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!reply || reply->command() != kImageChecked) {
    std::fprintf(stderr, "avr_speed_client: the image check did not pass\n");
    return 1;
  }
  std::printf("%.3f\n", seconds);
  return 0;
}
