/* Takes request frames off the line, one byte at a time. */
#ifndef FRAME_RECEIVER_H
#define FRAME_RECEIVER_H

#include <stdbool.h>
#include <stdint.h>

#define PACKET_BUFFER_SIZE 286 /* the longest packet that completes is 285 bytes */
#define HEADER_LENGTH 26
#define WRITE_BLOCK_LENGTH 284
#define OFFSET_CRC 2
#define OFFSET_SIGNATURE 4
#define OFFSET_TARGET_ID 8
#define TARGET_ID_SIZE 16
#define OFFSET_COMMAND 24
#define OFFSET_BLOCK 26
#define OFFSET_DATA 28

#define CMD_PROBE 0x0000
#define CMD_WRITE_BLOCK 0x0003
#define REPLY_FLAG 0x8000

#define FRAME_ESC 0x1B
#define FRAME_FS 0x1C
#define FRAME_GS 0x1D
#define FRAME_LEAD 0xFF

static inline uint16_t get_u16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

void receiver_init(void);
void receiver_feed(uint8_t byte);
/* Packet bytes stored so far in `packet` while its frame is open; 0 otherwise. */
uint16_t receiver_stored(const uint8_t *packet);
/* The packet just completed stays with the caller; frames go to the other buffer. */
void receiver_keep_packet(void);

/* Called by the receiver, implemented by the session. */
void session_block_header(uint8_t *packet);        /* a frame's first 28 bytes are in */
void session_frame_lost(uint8_t *packet);          /* an open frame was restarted or given up */
void session_frame_done(uint8_t *packet, bool valid); /* valid: length, CRC and "BOOT" hold */

#endif
