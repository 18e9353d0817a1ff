#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "sim/avr/avr_controller.h"

namespace pkgflash::sim::avr {

struct LineCounters {
  std::uint64_t bytes_from_tool = 0;
  std::uint64_t bytes_to_tool = 0;
  std::uint64_t collisions = 0;   // a controller began sending while another's byte was on the line
  std::int64_t max_late_ns = 0;   // how much later than its stop bit a byte reached the tool
};

// One serial line between the tool and every controller of a product. The
// tool's bytes reach all the UARTs, one character time each; the controllers'
// bytes are merged in the order they were sent and handed to the tool when
// their stop bit has passed. Times are nanoseconds of simulated time, which
// the caller keeps equal to the wall clock.
class SharedLine {
 public:
  explicit SharedLine(std::vector<AvrController*> controllers);

  // `count` bytes the tool wrote, seen at `now_ns`, sent at `tool_baud` (0:
  // unknown, then the controllers' speed is taken).
  void FromTool(const std::uint8_t* bytes, std::size_t count, std::int64_t now_ns, double tool_baud);
  // Called by a controller for each byte it transmits.
  void FromController(std::size_t index, std::uint8_t byte, std::uint64_t cycle);
  // Puts the bytes sent since the last call on the line, in the order sent.
  void Merge();
  // Bytes whose stop bit has passed by `now_ns`, in order; they leave the line.
  std::vector<std::uint8_t> TakeDue(std::int64_t now_ns);
  // Hands bytes back that the tool's side could not take yet.
  void PutBack(const std::uint8_t* bytes, std::size_t count, std::int64_t due_ns);
  // When the next byte for the tool is due; -1 when none is waiting.
  std::int64_t next_due_ns() const;
  const LineCounters& counters() const { return counters_; }

 private:
  struct Sent {
    std::int64_t at_ns;
    std::size_t controller;
    std::uint8_t byte;
  };
  std::vector<AvrController*> controllers_;
  std::vector<Sent> sent_;                               // since the last Merge
  std::deque<std::pair<std::int64_t, std::uint8_t>> to_tool_;  // due time, byte
  std::int64_t to_tool_free_ns_ = 0;
  std::int64_t from_tool_free_ns_ = 0;
  std::size_t last_sender_ = SIZE_MAX;
  LineCounters counters_;
};

}  // namespace pkgflash::sim::avr
