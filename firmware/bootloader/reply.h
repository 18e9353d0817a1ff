/* The one reply on its way out, sent byte by byte as the transmitter frees up. */
#ifndef REPLY_H
#define REPLY_H

#include <stdbool.h>
#include <stdint.h>

/* The longest reply, the probe's: the header and three 16-bit fields. */
#define REPLY_MAX_LENGTH 32

/* The reply's packet: signature and target id are the same for every reply
 * and are set once at start, and so is the probe reply's third field (bytes
 * 30-31, which no other reply reaches). */
extern uint8_t reply_packet[REPLY_MAX_LENGTH];

/* Queues the reply `command` of `length` bytes (26, 28, 30 or 32); `first`
 * and `second` are the 16-bit fields after the header, as far as it reaches. */
void reply_queue(uint16_t command, uint8_t length, uint16_t first, uint16_t second);
bool reply_idle(void);
void reply_service(void);

#endif
