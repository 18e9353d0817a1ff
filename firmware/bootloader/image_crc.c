#include "image_crc.h"

#include "crc16.h"

__attribute__((noinline)) void image_crc_start(struct image_crc *crc) {
  crc->crc16 = 0xFFFF;
  crc->crc32 = 0xFFFFFFFFUL;
}

/* Bit by bit in assembly: the compiler's 32-bit shifts and masks took four
 * times the room, which the boot section does not have. About 100 cycles a
 * byte. */
static uint32_t crc32_update(uint32_t crc, uint8_t byte) {
  uint8_t bits = 8;
  __asm__(
      "eor %A0, %2\n\t"
      "1:\n\t"
      "lsr %D0\n\t"
      "ror %C0\n\t"
      "ror %B0\n\t"
      "ror %A0\n\t"
      "brcc 2f\n\t"
      "eor %A0, %A3\n\t"
      "eor %B0, %B3\n\t"
      "eor %C0, %C3\n\t"
      "eor %D0, %D3\n\t"
      "2:\n\t"
      "dec %1\n\t"
      "brne 1b"
      : "+r"(crc), "+r"(bits)
      : "r"(byte), "r"(0xEDB88320UL));
  return crc;
}

__attribute__((noinline)) void image_crc_fold(struct image_crc *crc, uint8_t byte, uint8_t which) {
  if (which & CRC16_ONLY) crc->crc16 = crc16_update(crc->crc16, byte);
  if (which & CRC32_ONLY) crc->crc32 = crc32_update(crc->crc32, byte);
}
