#include "crc16.h"

#include <util/crc16.h>

/* One out-of-line copy: the boot section has no room for several. */
__attribute__((noinline)) uint16_t crc16_update(uint16_t crc, uint8_t byte) {
  return _crc16_update(crc, byte);
}
