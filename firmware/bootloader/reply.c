#include "reply.h"

#include <avr/io.h>
#include "crc16.h"

#include "frame_receiver.h"

/* Length, signature and id are set once at start; see main. */
uint8_t reply_packet[HEADER_LENGTH];

/* A 26-byte packet escaped at worst doubles, plus lead, ESC GS and trail. */
static uint8_t frame[2 * HEADER_LENGTH + 4];
static uint8_t frame_length;
static uint8_t sent;
static uint8_t sendable;

static uint8_t *put(uint8_t *out, uint8_t byte) {
  if (byte == FRAME_ESC) {
    *out++ = FRAME_ESC;
    byte = FRAME_FS;
  }
  *out++ = byte;
  return out;
}

void reply_queue(uint16_t command) {
  uint8_t *packet = reply_packet;
  packet[OFFSET_CRC] = 0;
  packet[OFFSET_CRC + 1] = 0;
  packet[OFFSET_COMMAND] = (uint8_t)command;
  packet[OFFSET_COMMAND + 1] = (uint8_t)(command >> 8);
  uint16_t crc = 0xFFFF;
  for (uint8_t i = 0; i < HEADER_LENGTH; ++i) crc = crc16_update(crc, packet[i]);
  packet[OFFSET_CRC] = (uint8_t)crc;
  packet[OFFSET_CRC + 1] = (uint8_t)(crc >> 8);

  uint8_t *out = frame;
  *out++ = FRAME_LEAD;
  *out++ = FRAME_ESC;
  *out++ = FRAME_GS;
  for (uint8_t i = 0; i < HEADER_LENGTH; ++i) out = put(out, packet[i]);
  *out++ = FRAME_LEAD;
  frame_length = (uint8_t)(out - frame);
  sent = 0;
  /* A write-block's acknowledgement waits for its block to be read back; its
   * last packet byte, the command's high byte, never needs escaping. */
  sendable = (command == (CMD_WRITE_BLOCK | REPLY_FLAG)) ? (uint8_t)(frame_length - 2)
                                                        : frame_length;
}

void reply_release(bool confirmed) {
  if (!confirmed) frame[frame_length - 2] ^= 0xFF;
  sendable = frame_length;
}

bool reply_idle(void) { return sent == frame_length; }

void reply_service(void) {
  if (sent < sendable && (UCSR0A & _BV(UDRE0))) UDR0 = frame[sent++];
}
