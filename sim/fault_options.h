#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace pkgflash::sim {

// How the simulated product misbehaves. The default is a well-behaved product
// on an ideal line. Counts are over the whole product (all its controllers).
struct FaultOptions {
  // Not a fault: the protocol revision the bootloaders speak. Revision 2 says
  // so in its probe reply, names the block in its acknowledgements,
  // re-acknowledges a duplicate of the block it has just stored without
  // writing it again, refuses a block that is not the next one (reason 3) and
  // answers the image check from its flash. Revision 1 is an older bootloader.
  unsigned revision = 2;
  // Not a fault either: a revision-2 bootloader that announces the 32-bit
  // image check in a 32-byte probe reply and answers it (0x0005). Off, it
  // plays the revision-2 bootloaders that came before it (a 30-byte reply).
  bool check32 = true;
  // Receives and logs, never answers.
  bool silent = false;
  // Answers probes; write-blocks are logged but neither stored nor acknowledged.
  bool never_acknowledge = false;
  // The first K acknowledgements are lost on the way back (their blocks are
  // stored).
  unsigned drop_first_acks = 0;
  // Every Nth reply carries a wrong CRC (1: every reply; 0: none).
  unsigned corrupt_crc_every = 0;
  // Each byte of a reply goes out in a write of its own, `byte_gap` apart, so
  // that the tool receives a frame over many reads.
  bool byte_at_a_time = false;
  std::chrono::microseconds byte_gap{1000};
  // The request's own frame comes back first, `echo_gap` before the reply (a
  // line with local echo). A gap of 0 puts both in one write.
  bool echo_request = false;
  std::chrono::microseconds echo_gap{20000};
  // This many junk bytes (stray ESC pairs, 0xFF, ESC FS, never ESC GS) before
  // and after each reply frame, in the same write.
  unsigned junk_bytes = 0;
  // Acknowledgements carry a block number, one above the block written.
  bool ack_other_block = false;
  // Every reply frame is sent twice in one write.
  bool double_reply = false;
  // Each byte takes 10 bit times at this rate, in both directions (0: the
  // line is as fast as the pseudo-terminal).
  unsigned line_rate_baud = 0;
  // The controllers hear only what the tool sends with its side of the line
  // set to this rate, as a UART at a fixed rate hears nothing else (0: any rate).
  unsigned answer_only_at_baud = 0;
  // A controller takes this long to write a block before it acknowledges it.
  std::chrono::microseconds flash_write_time{0};
  // Random bytes are sent all the time, at the line rate when one is set and
  // otherwise as fast as the tool takes them; replies go out among them.
  bool garbage = false;
  // The line is hung up (the pseudo-terminal closed) once this many
  // acknowledgements have been sent (0: never).
  unsigned hang_up_after_acks = 0;
  // The first time this block is stored, its acknowledgement comes
  // `slow_block_delay` late (after the tool's resend at 500 ms).
  std::optional<std::uint16_t> slow_block{};
  std::chrono::microseconds slow_block_delay{700000};
  // Revision 2: this block is refused, as a flash read back that differs
  // (reason 1), and not stored.
  std::optional<std::uint16_t> refuse_block{};
  // The byte at this flash address is stored with its lowest bit flipped,
  // and acknowledged all the same: only the image check can find it.
  std::optional<std::uint32_t> wrong_byte_at{};
  // The line is hung up when this many probes have been received (0: never);
  // the last of them gets no answer.
  unsigned hang_up_after_probes = 0;
  // Another controller on the line, with an id of its own (all 0xEE), answers
  // every request it hears, whatever its id, with a revision-1 probe reply
  // and a revision-1 acknowledgement, ahead of the product's own reply.
  bool foreign_controller = false;
  // Seed of the junk and garbage bytes.
  std::uint32_t seed = 1;
};

}  // namespace pkgflash::sim
