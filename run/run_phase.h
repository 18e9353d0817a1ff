#pragma once

#include <cstdint>

namespace pkgflash::run {

// Where a run stands within its current entry. CheckingImage is revision 2's:
// the entry's blocks are all acknowledged and the bootloader is asked to
// check the whole image. CheckingUnchanged comes before any block, when
// unchanged entries are skipped: the bootloader is asked once, with the 32-bit
// check, whether its flash already holds the image.
enum Phase : std::int32_t { WaitingForBootloader = 0, Transferring = 1, CheckingImage = 2, CheckingUnchanged = 3 };

}  // namespace pkgflash::run
