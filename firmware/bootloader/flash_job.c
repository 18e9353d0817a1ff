#include "flash_job.h"

#include <avr/boot.h>
#include <avr/eeprom.h>

#include "frame_receiver.h"


enum step { STEP_IDLE, STEP_ERASE, STEP_FILL, STEP_WRITE, STEP_READ_ENABLE, STEP_VERIFY, STEP_FOLD };

/* One record, so that the code reaches every field through one pointer. */
static struct {
  enum step step;
  uint16_t done;       /* bytes filled, then bytes verified */
  uint16_t folded;     /* bytes of the block folded into the CRCs */
  struct image_crc crc;        /* of every block since block 0 */
  struct image_crc crc_before; /* the same, before this job's block */
  flash_addr_t base;
  const uint8_t *source;
} job;

void flash_job_restart_crc(void) { image_crc_start(&job.crc); }
const struct image_crc *flash_job_crc_before_block(void) { return &job.crc_before; }

void flash_job_start(flash_addr_t address, const uint8_t *data) {
  job.base = address;
  job.source = data;
  job.done = 0;
  job.folded = 0;
  job.crc_before = job.crc;
  job.step = STEP_ERASE;
}

bool flash_job_active(void) { return job.step != STEP_IDLE; }

/* Fill and verification go a few bytes per step so the receiver keeps up. */
#define BYTES_PER_STEP 8

/* One byte a step: at 1000000 baud a character takes 160 cycles. */
static void fold_byte(void) {
  uint16_t folded = job.folded;
  if (folded == BLOCK_SIZE) return;
  image_crc_fold(&job.crc, job.source[folded], CRC_BOTH);
  job.folded = folded + 1;
}

enum flash_job_result flash_job_step(void) {
  if (job.step == STEP_IDLE) return JOB_DONE;
  /* An EEPROM write (the image mark) blocks self-programming. */
  if (boot_spm_busy() || !eeprom_is_ready()) {
    /* A byte's CRCs take longer than a character at the fastest rates: they
     * wait while a frame comes in, which leaves most of a page operation. */
    if (!receiver_in_frame()) fold_byte();
    return JOB_RUNNING;
  }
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
    case STEP_VERIFY:
      for (uint8_t n = 0; n < BYTES_PER_STEP; ++n) {
        if (FLASH_READ(job.base + done) != job.source[done]) {
          job.step = STEP_IDLE;
          return JOB_MISMATCH;
        }
        ++done;
      }
      if (done == BLOCK_SIZE) job.step = STEP_FOLD;
      break;
    default: /* STEP_FOLD: what the page operations left unfolded */
      fold_byte();
      if (job.folded == BLOCK_SIZE) job.step = STEP_IDLE;
      break;
  }
  job.done = done;
  return JOB_RUNNING;
}
