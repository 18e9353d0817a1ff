/* The two CRCs an image check may ask for, run side by side: CRC-16/MODBUS
 * and the CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, started at
 * 0xFFFFFFFF; the CRC is the complement of the running value). */
#ifndef IMAGE_CRC_H
#define IMAGE_CRC_H

#include <stdint.h>

struct image_crc {
  uint16_t crc16;
  uint32_t crc32;
};

#define CRC16_ONLY 1
#define CRC32_ONLY 2
#define CRC_BOTH (CRC16_ONLY | CRC32_ONLY)

void image_crc_start(struct image_crc *crc);
/* Folds `byte` into the CRCs `which` names. */
void image_crc_fold(struct image_crc *crc, uint8_t byte, uint8_t which);

#endif
