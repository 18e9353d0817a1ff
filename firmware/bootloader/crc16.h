/* CRC-16/MODBUS: reflected polynomial 0xA001, started at 0xFFFF. */
#ifndef CRC16_H
#define CRC16_H

#include <stdint.h>

uint16_t crc16_update(uint16_t crc, uint8_t byte);

#endif
