#include "frame_receiver.h"

#include "crc16.h"

static uint8_t buffers[2][PACKET_BUFFER_SIZE];

/* One record, so that the code reaches every field through one pointer. */
static struct {
  uint8_t *rx;
  uint16_t position;
  uint16_t expected_length;
  uint16_t crc;
  bool in_frame;
  bool escape_pending;
} r;

void receiver_init(void) {
  r.rx = buffers[0];
  r.position = 0;
  r.in_frame = false;
  r.escape_pending = false;
}

uint16_t receiver_stored(const uint8_t *packet) {
  return (r.in_frame && packet == r.rx) ? r.position : 0;
}

void receiver_keep_packet(void) { r.rx = (r.rx == buffers[0]) ? buffers[1] : buffers[0]; }

static void open_frame(void) {
  if (r.in_frame && r.position > 0) session_frame_lost(r.rx);
  r.in_frame = true;
  r.position = 0;
  r.expected_length = 0xFFFF;
  r.crc = 0xFFFF;
}

static void store(uint8_t byte) {
  r.rx[r.position] = byte;
  /* The checksum is computed with its own field taken as zero. */
  r.crc = crc16_update(r.crc, (r.position == OFFSET_CRC || r.position == OFFSET_CRC + 1) ? 0 : byte);
  ++r.position;
  if (r.position >= PACKET_BUFFER_SIZE) {
    r.in_frame = false;
    session_frame_lost(r.rx);
    return;
  }
  if (r.position == 2) r.expected_length = get_u16(r.rx);
  if (r.position >= 2 && r.position >= r.expected_length) {
    r.in_frame = false;
    bool valid = r.expected_length >= HEADER_LENGTH && r.crc == get_u16(r.rx + OFFSET_CRC) &&
                 r.rx[4] == 'B' && r.rx[5] == 'O' && r.rx[6] == 'O' && r.rx[7] == 'T';
    session_frame_done(r.rx, valid);
    return;
  }
  if (r.position == OFFSET_DATA) session_block_header(r.rx);
}

void receiver_feed(uint8_t byte) {
  if (r.escape_pending) {
    r.escape_pending = false;
    if (byte == FRAME_FS) {
      if (r.in_frame) store(FRAME_ESC);
    } else if (byte == FRAME_GS) {
      open_frame();
    }
  } else if (byte == FRAME_ESC) {
    r.escape_pending = true;
  } else if (r.in_frame) {
    store(byte);
  }
}
