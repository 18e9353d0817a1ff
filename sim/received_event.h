#pragma once

#include <chrono>
#include <cstdint>

#include "sim/target_id.h"

namespace pkgflash::sim {

// One packet the product received and what it made of it.
struct ReceivedEvent {
  enum class Kind {
    kProbe,           // a probe for one of the product's controllers
    kWriteBlock,      // a write-block for one of them
    kCheckImage,      // an image check for one of them (revision 2)
    kCheckImage32,    // a 32-bit image check for one of them
    kOtherTarget,     // a valid request for a target the product does not have
    kUnknownRequest,  // a valid packet, one of ours, with another command word or length
    kRefused,         // a frame whose length, CRC or signature is wrong
  };
  Kind kind = Kind::kRefused;
  TargetId target{};        // as the packet carried it
  std::uint16_t block = 0;  // write-blocks only
  bool answered = false;    // a reply was sent (it may still have been spoiled on purpose)
  bool refused = false;     // the answer was a refusal (or a failed image check)
  std::chrono::steady_clock::time_point at{};
  // Which product on the line received it: 1 for the first, counted up by
  // each PutIn.
  unsigned product = 1;
};

}  // namespace pkgflash::sim
