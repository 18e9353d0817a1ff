/* The one reply on its way out, sent byte by byte as the transmitter frees up. */
#ifndef REPLY_H
#define REPLY_H

#include <stdbool.h>
#include <stdint.h>

/* The reply's packet: length, signature and target id are the same for every
 * reply and are set once at start. */
extern uint8_t reply_packet[];

/* Queues the header-only reply `command`. An acknowledgement of a block stops
 * short of its last packet byte until reply_release(): it is complete only
 * once the block is known to be in flash. */
void reply_queue(uint16_t command);
/* Lets a held reply finish; `confirmed` false spoils its last byte instead, so
 * the frame fails its checksum at the tool and counts as no reply. */
void reply_release(bool confirmed);
bool reply_idle(void);
void reply_service(void);

#endif
