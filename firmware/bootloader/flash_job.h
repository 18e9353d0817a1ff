/* Writes one 256-byte block into the application section, page by page, while
 * the main loop goes on receiving: each step starts one self-programming
 * operation and returns, and a step waits until the previous one has finished.
 * The block's bytes may still be arriving when the job starts. */
#ifndef FLASH_JOB_H
#define FLASH_JOB_H

#include <stdbool.h>
#include <stdint.h>

#include "boot_config.h"

enum flash_job_result { JOB_RUNNING, JOB_VERIFIED, JOB_MISMATCH, JOB_ABORTED };

/* `data` is the packet's data field; `received` says how many of its bytes are in. */
void flash_job_start(flash_addr_t address, const uint8_t *data, uint16_t (*received)(void));
/* The block's frame passed its checks: the last page may be written. */
void flash_job_confirm(void);
/* The block's frame failed: stop after the operation in progress. */
void flash_job_abort(void);
bool flash_job_active(void);
/* Runs the next step if the flash is free; returns how the job stands. */
enum flash_job_result flash_job_step(void);

#endif
