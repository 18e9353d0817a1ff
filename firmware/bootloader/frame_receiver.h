/* Takes request frames off the line, one byte at a time. */
#ifndef FRAME_RECEIVER_H
#define FRAME_RECEIVER_H

#include <stdbool.h>
#include <stdint.h>

#define PACKET_BUFFER_SIZE 286 /* the longest packet that completes is 285 bytes */
#define HEADER_LENGTH 26
#define WRITE_BLOCK_LENGTH 284
#define CHECK_IMAGE_LENGTH 32
#define CHECK_IMAGE32_LENGTH 34
#define OFFSET_CRC 2
#define OFFSET_SIGNATURE 4
#define OFFSET_TARGET_ID 8
#define TARGET_ID_SIZE 16
#define OFFSET_COMMAND 24
#define OFFSET_BLOCK 26
#define OFFSET_DATA 28
#define OFFSET_IMAGE_SIZE 26 /* image check: u32 */
#define OFFSET_IMAGE_CRC 30  /* image check: CRC-16/MODBUS (u16) or CRC-32 (u32) */

#define CMD_PROBE 0x0000
#define CMD_WRITE_BLOCK 0x0003
#define CMD_CHECK_IMAGE 0x0004
#define CMD_CHECK_IMAGE32 0x0005
#define REPLY_FLAG 0x8000
#define REFUSAL_FLAG 0xC000

/* Why a block or an image is refused: bytes 28-29 of the refusal. */
#define REFUSED_READ_BACK 1
#define REFUSED_OUTSIDE 2
#define REFUSED_NOT_NEXT 3
#define REFUSED_IMAGE 4

#define FRAME_ESC 0x1B
#define FRAME_FS 0x1C
#define FRAME_GS 0x1D
#define FRAME_LEAD 0xFF

static inline uint16_t get_u16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline uint32_t get_u32(const uint8_t *p) { return get_u16(p) | (uint32_t)get_u16(p + 2) << 16; }

void receiver_init(void);
void receiver_feed(uint8_t byte);
/* A frame has begun and not yet ended: its bytes come one a character time. */
bool receiver_in_frame(void);
/* The packet just completed stays with the caller (the flash job reads it);
 * frames go to the other buffer. */
void receiver_keep_packet(void);

/* Called by the receiver, implemented by the session, for each frame whose
 * length and CRC hold; signature and target id are the session's to check. */
void session_frame_done(uint8_t *packet);

#endif
