/*
 * Holds one reply at a time: reply_queue fills reply_packet, sets its CRC-16 and escapes it into
 * frame; reply_service passes the frame to the UART a byte per call until sent reaches
 * frame_length, which reply_idle reports.
 */
#include "reply.h"

#include <avr/io.h>

#include "crc16.h"
#include "frame_receiver.h"

/* Signature and id are set once at start; see main. */
uint8_t reply_packet[REPLY_MAX_LENGTH];

/* The packet escaped at worst doubles, plus lead, ESC GS and trail. */
static uint8_t frame[2 * REPLY_MAX_LENGTH + 4];
static uint8_t frame_length;
static uint8_t sent;

static void put_u16(uint8_t *p, uint16_t value) {
  p[0] = (uint8_t)value;
  p[1] = (uint8_t)(value >> 8);
}

void reply_queue(uint16_t command, uint8_t length, uint16_t first, uint16_t second) {
  uint8_t *packet = reply_packet;
  packet[0] = length;
  /* Zeroed first, so the CRC covers its own field as zero, as the receiver checks it. */
  put_u16(packet + OFFSET_CRC, 0);
  put_u16(packet + OFFSET_COMMAND, command);
  put_u16(packet + HEADER_LENGTH, first);
  put_u16(packet + HEADER_LENGTH + 2, second);
  uint16_t crc = 0xFFFF;
  for (uint8_t i = 0; i < length; ++i) crc = crc16_update(crc, packet[i]);
  put_u16(packet + OFFSET_CRC, crc);

  uint8_t *out = frame;
  *out++ = FRAME_LEAD;
  *out++ = FRAME_ESC;
  *out++ = FRAME_GS;
  for (uint8_t i = 0; i < length; ++i) {
    uint8_t byte = packet[i];
    /* Only ESC is escaped, as ESC FS: 0x1B goes out as 1B 1C. */
    if (byte == FRAME_ESC) {
      *out++ = FRAME_ESC;
      byte = FRAME_FS;
    }
    *out++ = byte;
  }
  *out++ = FRAME_LEAD;
  frame_length = (uint8_t)(out - frame);
  sent = 0;
}

bool reply_idle(void) { return sent == frame_length; }

void reply_service(void) {
  if (sent < frame_length && (UCSR0A & _BV(UDRE0))) UDR0 = frame[sent++];
}
