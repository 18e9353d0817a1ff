#include "flash_job.h"

#include <avr/boot.h>
#include <avr/eeprom.h>

#include "crc16.h"

enum step { STEP_IDLE, STEP_ERASE, STEP_FILL, STEP_WRITE, STEP_READ_ENABLE, STEP_VERIFY };

/* One record, so that the code reaches every field through one pointer. */
static struct {
  enum step step;
  uint16_t done;       /* bytes filled, then bytes verified */
  uint16_t crc;        /* of every byte read back since block 0 */
  uint16_t crc_before; /* the same, before this job's block */
  flash_addr_t base;
  const uint8_t *source;
} job;

void flash_job_restart_crc(void) { job.crc = 0xFFFF; }
uint16_t flash_job_crc_before_block(void) { return job.crc_before; }

void flash_job_start(flash_addr_t address, const uint8_t *data) {
  job.base = address;
  job.source = data;
  job.done = 0;
  job.crc_before = job.crc;
  job.step = STEP_ERASE;
}

bool flash_job_active(void) { return job.step != STEP_IDLE; }

/* Fill and verification go a few bytes per step so the receiver keeps up. */
#define BYTES_PER_STEP 8

enum flash_job_result flash_job_step(void) {
  if (job.step == STEP_IDLE) return JOB_DONE;
  /* An EEPROM write (the image mark) blocks self-programming. */
  if (boot_spm_busy() || !eeprom_is_ready()) return JOB_RUNNING;
  uint16_t done = job.done;
  switch (job.step) {
    case STEP_ERASE:
      boot_page_erase(job.base + done);
      job.step = STEP_FILL;
      break;
    case STEP_FILL:
      for (uint8_t n = 0; n < BYTES_PER_STEP; n += 2) {
        const uint8_t *p = job.source + done;
        boot_page_fill(job.base + done, (uint16_t)(p[0] | (p[1] << 8)));
        done += 2;
      }
      if (done % SPM_PAGESIZE == 0) job.step = STEP_WRITE;
      break;
    case STEP_WRITE:
      /* The page just filled. */
      boot_page_write(job.base + done - SPM_PAGESIZE);
      job.step = (done == BLOCK_SIZE) ? STEP_READ_ENABLE : STEP_ERASE;
      break;
    case STEP_READ_ENABLE:
      boot_rww_enable();
      done = 0;
      job.step = STEP_VERIFY;
      break;
    default: /* STEP_VERIFY */
      for (uint8_t n = 0; n < BYTES_PER_STEP; ++n) {
        uint8_t byte = FLASH_READ(job.base + done);
        if (byte != job.source[done]) {
          job.step = STEP_IDLE;
          return JOB_MISMATCH;
        }
        job.crc = crc16_update(job.crc, byte);
        ++done;
      }
      if (done == BLOCK_SIZE) job.step = STEP_IDLE;
      break;
  }
  job.done = done;
  return JOB_RUNNING;
}
