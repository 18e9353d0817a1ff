// The shortest time the programming run can take for a package over a line at
// a given rate: every frame's bytes at 10 bit times each (start bit, 8 data
// bits, stop bit), the run's 3 ms before each block, and the 100 ms before each
// controller's first probe. Replies are counted as the simulated product sends
// them.
//
//   program_speed_limit PACKAGE BAUD
//   prints: wire_seconds fixed_wait_seconds blocks
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "package/package_loader.h"
#include "protocol/boot_packet.h"
#include "protocol/frame_codec.h"
#include "sim/wire_format.h"

namespace {

using namespace pkgflash;

std::size_t RequestFrameBytes(protocol::PacketBuffer& packet, const TargetId& target) {
  std::uint8_t frame[protocol::kFrameBufferSize];
  protocol::SealPacket(packet, target);
  return protocol::EncodeFrame(packet, frame);
}

std::size_t ReplyFrameBytes(const TargetId& target, std::uint16_t command) {
  sim::ReplyFields spec;
  spec.target = target;
  spec.command = command;
  return sim::EncodeWireFrame(sim::BuildReplyPacket(spec)).size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PACKAGE BAUD\n", argv[0]);
    return 2;
  }
  const double baud = std::atof(argv[2]);
  FirmwarePackage package;
  if (LoadPackage(argv[1], package) != LoadResult::Loaded || baud <= 0) {
    std::fprintf(stderr, "%s: cannot load %s\n", argv[0], argv[1]);
    return 3;
  }
  std::size_t bytes_on_line = 0;
  std::size_t blocks = 0;
  protocol::PacketBuffer packet;
  for (std::int32_t e = 0; e < package.file_count; ++e) {
    const PackageEntry& entry = package.entries[static_cast<std::size_t>(e)];
    packet.set_length(protocol::kHeaderLength);
    packet.set_command(protocol::BootCmdProbe);
    bytes_on_line += RequestFrameBytes(packet, entry.target_id) + ReplyFrameBytes(entry.target_id, 0x8000);
    for (std::uint32_t offset = 0; offset < entry.size; offset += protocol::kBlockSize, ++blocks) {
      const std::uint32_t count = std::min<std::uint32_t>(entry.size - offset, protocol::kBlockSize);
      std::fill(packet.data(), packet.data() + protocol::kBlockSize, std::uint8_t{0xFF});
      std::copy(entry.data.get() + offset, entry.data.get() + offset + count, packet.data());
      packet.set_block(static_cast<std::uint16_t>(offset / protocol::kBlockSize));
      packet.set_length(protocol::kWriteBlockLength);
      packet.set_command(protocol::BootCmdWriteBlock);
      bytes_on_line += RequestFrameBytes(packet, entry.target_id) + ReplyFrameBytes(entry.target_id, 0x8003);
    }
  }
  const double wire = static_cast<double>(bytes_on_line) * 10.0 / baud + static_cast<double>(blocks) * 0.003;
  const double fixed_wait = 0.100 * package.file_count;
  std::printf("%.6f %.6f %zu\n", wire, fixed_wait, blocks);
  return 0;
}
