#include "flash_job.h"

#include <avr/boot.h>

enum step { STEP_IDLE, STEP_ERASE, STEP_FILL, STEP_WRITE, STEP_READ_ENABLE, STEP_VERIFY };

/* One record, so that the code reaches every field through one pointer. */
static struct {
  enum step step;
  uint8_t page;
  bool confirmed;
  bool aborted;
  uint16_t done; /* bytes filled, then bytes verified */
  flash_addr_t base;
  const uint8_t *source;
  uint16_t (*available)(void);
} job;

void flash_job_start(flash_addr_t address, const uint8_t *data, uint16_t (*received)(void)) {
  job.base = address;
  job.source = data;
  job.available = received;
  job.page = 0;
  job.done = 0;
  job.confirmed = false;
  job.aborted = false;
  job.step = STEP_ERASE;
}

void flash_job_confirm(void) { job.confirmed = true; }
void flash_job_abort(void) { job.aborted = true; }
bool flash_job_active(void) { return job.step != STEP_IDLE; }

/* Fill and verification go a few bytes per step so the receiver keeps up. */
#define BYTES_PER_STEP 16

enum flash_job_result flash_job_step(void) {
  if (job.step == STEP_IDLE) return JOB_ABORTED;
  if (boot_spm_busy()) return JOB_RUNNING;
  if (job.aborted) {
    /* Leaves the application section readable and the page buffer empty. */
    boot_rww_enable();
    job.step = STEP_IDLE;
    return JOB_ABORTED;
  }
  flash_addr_t page_address = job.base + (flash_addr_t)job.page * SPM_PAGESIZE;
  switch (job.step) {
    case STEP_ERASE:
      /* Both pages of a block are erased first, while its data arrives. */
      boot_page_erase(page_address);
      if (++job.page == PAGES_PER_BLOCK) {
        job.page = 0;
        job.step = STEP_FILL;
      }
      break;
    case STEP_FILL: {
      uint16_t page_end = (uint16_t)(job.page + 1) * SPM_PAGESIZE;
      uint16_t limit = job.available();
      if (limit > page_end) limit = page_end;
      for (uint8_t n = 0; n < BYTES_PER_STEP && job.done + 2 <= limit; n += 2) {
        const uint8_t *p = job.source + job.done;
        boot_page_fill(job.base + job.done, (uint16_t)(p[0] | (p[1] << 8)));
        job.done += 2;
      }
      if (job.done == page_end) job.step = STEP_WRITE;
      break;
    }
    case STEP_WRITE:
      /* The last page waits for the frame's checksum. */
      if (job.page == PAGES_PER_BLOCK - 1 && !job.confirmed) break;
      boot_page_write(page_address);
      job.step = (++job.page == PAGES_PER_BLOCK) ? STEP_READ_ENABLE : STEP_FILL;
      break;
    case STEP_READ_ENABLE:
      boot_rww_enable();
      job.done = 0;
      job.step = STEP_VERIFY;
      break;
    default: /* STEP_VERIFY */
      for (uint8_t n = 0; n < BYTES_PER_STEP; ++n) {
        if (FLASH_READ(job.base + job.done) != job.source[job.done]) {
          job.step = STEP_IDLE;
          return JOB_MISMATCH;
        }
        ++job.done;
      }
      if (job.done == BLOCK_SIZE) {
        job.step = STEP_IDLE;
        return JOB_VERIFIED;
      }
      break;
  }
  return JOB_RUNNING;
}
