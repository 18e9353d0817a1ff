/*
 * Times the one serial line shared by the tool and the controllers. Tool bytes are laid back to
 * back at a line rate and delivered to each controller whose receive rate is close enough, at the
 * controller cycle when the byte starts. Controller bytes are collected by FromController, ordered
 * in time by Merge, given the due time of their stop bit, and drained by TakeDue; PutBack returns
 * the ones the tool could not take. Merge must run before TakeDue for newly sent bytes to become
 * due.
 */
#include "sim/avr/shared_line.h"

#include <algorithm>
#include <cmath>

namespace pkgflash::sim::avr {

namespace {

constexpr double kBitsPerCharacter = 10.0;
// A UART samples mid-bit: beyond a few percent apart the two ends garble
// every character.
constexpr double kBaudTolerance = 0.03;

std::int64_t CharacterNs(double baud) {
  // A character is 10 bits, so at 115200 baud it lasts 1e10/115200 ≈ 86806 ns.
  return static_cast<std::int64_t>(std::llround(kBitsPerCharacter * 1e9 / baud));
}

std::uint64_t NsToCycle(std::int64_t ns, std::uint32_t frequency) {
  // Uses long double to keep precision. At 16 MHz, 86806 ns gives 1388.9, which truncates to cycle
  // 1388.
  return static_cast<std::uint64_t>(static_cast<long double>(ns) * frequency / 1e9L);
}

}  // namespace

SharedLine::SharedLine(std::vector<AvrController*> controllers)
    : controllers_(std::move(controllers)) {}

void SharedLine::FromTool(const std::uint8_t* bytes, std::size_t count, std::int64_t now_ns,
                          double tool_baud) {
  // When the tool's rate is unknown, the fastest controller receive rate stands for the line's
  // rate.
  double line_baud = tool_baud;
  if (line_baud <= 0) {
    for (const AvrController* c : controllers_) line_baud = std::max(line_baud, c->receive_baud());
  }
  if (line_baud <= 0) return;  // no one listens yet
  const std::int64_t character = CharacterNs(line_baud);
  for (std::size_t i = 0; i < count; ++i) {
    // A byte starts no earlier than the end of the previous tool byte, so a burst is spread out at
    // one character each.
    const std::int64_t start = std::max(now_ns, from_tool_free_ns_);
    from_tool_free_ns_ = start + character;
    ++counters_.bytes_from_tool;
    for (AvrController* c : controllers_) {
      const double baud = c->receive_baud();
      if (baud <= 0) continue;  // receiver off: the byte passes unseen
      // The tolerance is relative to the controller's rate. A 111111-baud line against a
      // 115200-baud UART differs by 4089, which exceeds the 3456 allowed, so the byte counts as a
      // mismatch and is not delivered.
      if (std::fabs(line_baud - baud) > kBaudTolerance * baud) {
        c->CountBaudMismatch();
        continue;
      }
      c->Receive(bytes[i], NsToCycle(start, c->frequency()));
    }
  }
}

void SharedLine::FromController(std::size_t index, std::uint8_t byte, std::uint64_t cycle) {
  const auto at = static_cast<std::int64_t>(static_cast<long double>(cycle) * 1e9L /
                                            controllers_[index]->frequency());
  sent_.push_back({at, index, byte});
}

void SharedLine::Merge() {
  // The sort is stable, so bytes sent at the same instant keep the order in which FromController
  // received them.
  std::stable_sort(sent_.begin(), sent_.end(),
                   [](const Sent& a, const Sent& b) { return a.at_ns < b.at_ns; });
  for (const Sent& s : sent_) {
    const double baud = controllers_[s.controller]->transmit_baud();
    if (baud <= 0) continue;
    // Overlap with the same sender's previous byte is plain queueing. Only overlap with a
    // different sender counts as a collision.
    if (s.at_ns < to_tool_free_ns_ && s.controller != last_sender_) ++counters_.collisions;
    // The due time is the end of this byte's character, taken after any byte already occupying the
    // line.
    const std::int64_t end = std::max(s.at_ns, to_tool_free_ns_) + CharacterNs(baud);
    to_tool_free_ns_ = end;
    last_sender_ = s.controller;
    to_tool_.emplace_back(end, s.byte);
  }
  sent_.clear();
}

std::vector<std::uint8_t> SharedLine::TakeDue(std::int64_t now_ns) {
  std::vector<std::uint8_t> due;
  while (!to_tool_.empty() && to_tool_.front().first <= now_ns) {
    counters_.max_late_ns = std::max(counters_.max_late_ns, now_ns - to_tool_.front().first);
    due.push_back(to_tool_.front().second);
    to_tool_.pop_front();
  }
  counters_.bytes_to_tool += due.size();
  return due;
}

void SharedLine::PutBack(const std::uint8_t* bytes, std::size_t count, std::int64_t due_ns) {
  // Undoes the count TakeDue added. Pushing to the front in reverse restores the original order,
  // all with one due time.
  counters_.bytes_to_tool -= count;
  for (std::size_t i = count; i > 0; --i) to_tool_.emplace_front(due_ns, bytes[i - 1]);
}

std::int64_t SharedLine::next_due_ns() const {
  return to_tool_.empty() ? -1 : to_tool_.front().first;
}

}  // namespace pkgflash::sim::avr
