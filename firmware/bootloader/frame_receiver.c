#include "frame_receiver.h"

#include "crc16.h"

static uint8_t buffers[2][PACKET_BUFFER_SIZE];

/* One record, so that the code reaches every field through one pointer. */
static struct {
  uint8_t *rx;
  uint16_t position;
  uint16_t crc;
  bool in_frame;
  bool escape_pending;
} r;

void receiver_init(void) { r.rx = buffers[0]; }

bool receiver_in_frame(void) { return r.in_frame; }

void receiver_keep_packet(void) { r.rx = (r.rx == buffers[0]) ? buffers[1] : buffers[0]; }

static void store(uint8_t byte) {
  uint16_t position = r.position;
  r.rx[position] = byte;
  /* The checksum is computed with its own field taken as zero. */
  r.crc = crc16_update(r.crc, (position == OFFSET_CRC || position == OFFSET_CRC + 1) ? 0 : byte);
  r.position = ++position;
  if (position >= PACKET_BUFFER_SIZE) {
    r.in_frame = false;
  } else if (position >= 2 && position >= get_u16(r.rx)) {
    /* Complete at its length, which is never below the header's. */
    r.in_frame = false;
    if (position >= HEADER_LENGTH && r.crc == get_u16(r.rx + OFFSET_CRC)) session_frame_done(r.rx);
  }
}

void receiver_feed(uint8_t byte) {
  if (r.escape_pending) {
    r.escape_pending = false;
    if (byte == FRAME_FS) {
      if (r.in_frame) store(FRAME_ESC);
    } else if (byte == FRAME_GS) {
      /* A new frame; one still open is dropped. */
      r.in_frame = true;
      r.position = 0;
      r.crc = 0xFFFF;
    }
  } else if (byte == FRAME_ESC) {
    r.escape_pending = true;
  } else if (r.in_frame) {
    store(byte);
  }
}
