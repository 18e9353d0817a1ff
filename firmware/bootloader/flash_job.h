/* Writes one 256-byte block into the application section, page by page, and
 * reads it back, while the main loop goes on receiving: each step starts one
 * self-programming operation, or handles a few bytes, and returns; a step
 * waits until the previous operation has finished. The block was acknowledged
 * as soon as it had arrived intact, so the job overlaps the next request.
 *
 * Blocks are written in order from block 0 on, and each block's bytes are
 * folded into a CRC-16/MODBUS and a CRC-32, so that the image check needs to
 * read only the part of the image that lies beyond the blocks of this session.
 * The bytes are folded from the block in RAM while a page operation keeps the
 * flash busy (the CPU would only wait then), and the job ends only once the
 * flash has read back equal to them: the CRCs are those of the flash. */
#ifndef FLASH_JOB_H
#define FLASH_JOB_H

#include <stdbool.h>
#include <stdint.h>

#include "boot_config.h"
#include "image_crc.h"

enum flash_job_result { JOB_RUNNING, JOB_DONE, JOB_MISMATCH };

/* `data` holds the block's 256 bytes and stays untouched until the job ends. */
void flash_job_start(flash_addr_t address, const uint8_t *data);
bool flash_job_active(void);
/* Runs the next step if the flash is free; JOB_MISMATCH once, when the block
 * read back differs. */
enum flash_job_result flash_job_step(void);

/* A new image begins at block 0. */
void flash_job_restart_crc(void);
/* The CRCs of the flash below the last block started (running values). */
const struct image_crc *flash_job_crc_before_block(void);

#endif
