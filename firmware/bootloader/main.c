/* A serial bootloader for the application section: it answers probes and
 * write-block requests addressed to its own target id, writes each block at
 * block x 256, and starts the application once the line has been quiet. */
#include <avr/boot.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <avr/wdt.h>

#include "boot_config.h"
#include "flash_job.h"
#include "frame_receiver.h"
#include "reply.h"

/* Kept in the boot section so that a production step can give each board its
 * own name without building again; `used` keeps it when nothing refers to it
 * by name. */
const uint8_t boot_target_id[TARGET_ID_SIZE] PROGMEM __attribute__((used)) = TARGET_ID;

static uint16_t expected_block;  /* the block that follows the last one acknowledged */
static bool failed;              /* a block read back wrong: silent until the next probe */
static uint8_t *job_packet;
static uint16_t job_block;
static bool job_confirmed;

/* Signature and target id, compared with those of our own replies. */
static bool addressed_to_us(const uint8_t *packet) {
  for (uint8_t i = OFFSET_SIGNATURE; i < OFFSET_COMMAND; ++i)
    if (packet[i] != reply_packet[i]) return false;
  return true;
}

/* The boot section is never written: a block that reaches into it is refused. */
static bool block_fits(uint16_t block) { return block < (uint16_t)(BOOT_START / BLOCK_SIZE); }

static uint16_t job_data_received(void) {
  uint16_t stored = receiver_stored(job_packet);
  if (stored == 0) return BLOCK_SIZE; /* the frame is complete */
  return stored > OFFSET_DATA ? (uint16_t)(stored - OFFSET_DATA) : 0;
}

static void start_job(uint8_t *packet, uint16_t block) {
  job_packet = packet;
  job_block = block;
  job_confirmed = false;
  flash_job_start((flash_addr_t)((uint32_t)block * BLOCK_SIZE), packet + OFFSET_DATA,
                  job_data_received);
}

static void step_job(void) {
  switch (flash_job_step()) {
    case JOB_VERIFIED:
      expected_block = job_block + 1;
      reply_release(true);
      break;
    case JOB_MISMATCH:
      failed = true;
      reply_release(false);
      break;
    default:
      break;
  }
}

static void finish_job(void) {
  while (flash_job_active()) {
    reply_service();
    step_job();
  }
}

static void finish_reply(void) {
  while (!reply_idle()) {
    reply_service();
    step_job();
  }
}

static bool speculating_on(const uint8_t *packet) {
  return flash_job_active() && job_packet == packet && !job_confirmed;
}

/* The block's data is still arriving: when the request is the one expected
 * next, its pages are erased and written as the bytes come in, so that the
 * flash is busy while the line is. */
void session_block_header(uint8_t *packet) {
  if (flash_job_active() || failed) return;
  if (get_u16(packet) != WRITE_BLOCK_LENGTH || get_u16(packet + OFFSET_COMMAND) != CMD_WRITE_BLOCK)
    return;
  if (!addressed_to_us(packet)) return;
  uint16_t block = get_u16(packet + OFFSET_BLOCK);
  if (block != expected_block || !block_fits(block)) return;
  start_job(packet, block);
}

void session_frame_lost(uint8_t *packet) {
  if (speculating_on(packet)) flash_job_abort();
}

void session_frame_done(uint8_t *packet, bool valid) {
  bool speculating = speculating_on(packet);
  if (valid && addressed_to_us(packet)) {
    uint16_t command = get_u16(packet + OFFSET_COMMAND);
    if (command == CMD_PROBE) {
      failed = false;
      expected_block = 0;
      if (reply_idle()) reply_queue(CMD_PROBE | REPLY_FLAG);
      return;
    }
    uint16_t block = get_u16(packet + OFFSET_BLOCK);
    if (command == CMD_WRITE_BLOCK && get_u16(packet) == WRITE_BLOCK_LENGTH && !failed &&
        block_fits(block)) {
      if (!(speculating && block == job_block)) {
        if (speculating) flash_job_abort();
        finish_job();
        start_job(packet, block);
      }
      flash_job_confirm();
      job_confirmed = true;
      receiver_keep_packet();
      finish_reply();
      /* The acknowledgement goes out while the last page is written; its last
       * byte follows only once the block has been read back. */
      reply_queue(CMD_WRITE_BLOCK | REPLY_FLAG);
      return;
    }
  }
  if (speculating) flash_job_abort();
}

static bool application_present(void) {
  return FLASH_READ(0) != 0xFF || FLASH_READ(1) != 0xFF;
}

static void start_application(void) {
  UCSR0B = 0;
  UCSR0A = 0;
  UBRR0 = 0;
  TCCR1B = 0;
  TCNT1 = 0;
#if FLASHEND > 0xFFFF
  RAMPZ = 0;
#endif
  __asm__ __volatile__("jmp 0");
}

__attribute__((OS_main, used, externally_visible)) int main(void) {
  /* An application may come here through a watchdog reset; stop it first. */
  MCUSR = 0;
  wdt_disable();
#if FLASHEND > 0xFFFF
  uint32_t id_address = pgm_get_far_address(boot_target_id);
#else
  uint16_t id_address = (uint16_t)boot_target_id;
#endif
  reply_packet[0] = HEADER_LENGTH;
  reply_packet[OFFSET_SIGNATURE] = 'B';
  reply_packet[OFFSET_SIGNATURE + 1] = 'O';
  reply_packet[OFFSET_SIGNATURE + 2] = 'O';
  reply_packet[OFFSET_SIGNATURE + 3] = 'T';
  for (uint8_t i = 0; i < TARGET_ID_SIZE; ++i)
    reply_packet[OFFSET_TARGET_ID + i] = FLASH_READ(id_address + i);

  /* Double speed halves the rounding error of the baud divisor at 16 MHz. */
  UCSR0A = _BV(U2X0);
  UBRR0 = (uint16_t)((F_CPU + BAUD * 4UL) / (BAUD * 8UL) - 1UL);
  UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
  UCSR0B = _BV(RXEN0) | _BV(TXEN0);
  TCCR1A = 0;
  TCCR1B = _BV(CS12) | _BV(CS10);
  TCNT1 = 0;
  receiver_init();

  for (;;) {
    if (UCSR0A & _BV(RXC0)) {
      uint8_t byte = UDR0;
      TCNT1 = 0;
      receiver_feed(byte);
    }
    reply_service();
    step_job();
    if (TCNT1 >= QUIET_TICKS && !flash_job_active() && reply_idle() && !failed) {
      if (application_present()) start_application();
      TCNT1 = 0;
    }
  }
}
