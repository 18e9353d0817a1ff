#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "sim/fault_options.h"
#include "sim/flash_memory.h"
#include "sim/received_event.h"
#include "sim/request_decoder.h"
#include "sim/target_id.h"

namespace pkgflash::sim {

// Bytes to write to the line as one write, after waiting `delay_before`.
struct Transmission {
  std::chrono::microseconds delay_before{0};
  std::vector<std::uint8_t> bytes;
};

struct HandlerOutput {
  std::vector<Transmission> transmissions;
  bool hang_up = false;  // close the line once the transmissions are out
};

// The controllers of one product on one line, as a function from received
// bytes to reply bytes. Owns no port and no clock: the caller feeds what it
// read with the time it read it, and writes what comes back.
class RequestHandler {
 public:
  explicit RequestHandler(std::vector<TargetId> targets, FaultOptions faults = {});

  HandlerOutput Feed(const std::uint8_t* bytes, std::size_t count,
                     std::chrono::steady_clock::time_point now);

  void SetFaults(const FaultOptions& faults) { faults_ = faults; }

  // The product is taken off its adapter: nothing it is sent arrives, and
  // nothing answers, until a product is put in again.
  void TakeOut();
  // Another product is put on the adapter: its controllers' flash is erased,
  // their sessions and the counts behind the faults start afresh, and it
  // misbehaves as `faults` say.
  void PutIn(const FaultOptions& faults);
  bool product_in() const { return product_in_; }
  // Products put in so far, the first (in from the start) included.
  unsigned products() const { return products_; }
  const FaultOptions& faults() const { return faults_; }

  const std::vector<TargetId>& targets() const { return targets_; }
  const std::vector<ReceivedEvent>& events() const { return events_; }
  // The flash of one of the product's controllers; nullptr for another id.
  const FlashMemory* Flash(const TargetId& target) const;

 private:
  void OnPacket(const std::uint8_t* packet, std::size_t size,
                std::chrono::steady_clock::time_point now, HandlerOutput& out);
  void OnWriteBlock(const std::uint8_t* packet, std::size_t size, std::size_t index,
                    ReceivedEvent& event, HandlerOutput& out);
  void OnCheckImage(const std::uint8_t* packet, std::size_t size, std::size_t index,
                    ReceivedEvent& event, HandlerOutput& out);
  // Either check: answers from the flash whether it matches, with `command`'s reply.
  void AnswerCheck(const std::uint8_t* packet, std::size_t size, std::size_t index, std::uint16_t command,
                   bool matches, ReceivedEvent& event, HandlerOutput& out);
  // The flash of controller `index` from address 0 for `image_size` bytes,
  // erased beyond what was written; none when it cannot hold that many.
  std::optional<std::vector<std::uint8_t>> FlashFor(std::size_t index, std::uint32_t image_size) const;
  // Stores the block (with the wrong byte, when one is set) and acknowledges it.
  void StoreAndAcknowledge(const std::uint8_t* packet, std::size_t size, std::size_t index,
                           ReceivedEvent& event, HandlerOutput& out);
  void Acknowledge(const std::uint8_t* packet, std::size_t size, std::size_t index,
                   std::uint16_t block, std::chrono::microseconds delay, ReceivedEvent& event,
                   HandlerOutput& out);
  // Queues the reply to `request`, framed, with the faults applied.
  void SendReply(const std::uint8_t* request, std::size_t size, ReplyFields fields,
                 std::chrono::microseconds delay, HandlerOutput& out);
  void AppendJunk(std::vector<std::uint8_t>& to);
  // The reply of the foreign controller that fault sets on the line.
  void AnswerAsForeignController(HandlerOutput& out);
  std::size_t ControllerIndex(const TargetId& target) const;

  std::vector<TargetId> targets_;
  std::vector<FlashMemory> flash_;  // one per target, same order
  // Revision 2, per target: the block expected next, and the block last stored.
  struct Session {
    std::uint32_t expected = 0;
    std::optional<std::uint16_t> last_stored;
  };
  std::vector<Session> sessions_;
  bool slow_block_done_ = false;
  unsigned probes_received_ = 0;
  FaultOptions faults_;
  RequestDecoder decoder_;
  std::vector<ReceivedEvent> events_;
  unsigned replies_sent_ = 0;
  unsigned acks_dropped_ = 0;
  unsigned acks_sent_ = 0;
  bool hung_up_ = false;
  bool product_in_ = true;
  unsigned products_ = 1;
  std::mt19937 junk_random_;
};

}  // namespace pkgflash::sim
