/* A serial bootloader for the application section: it answers probes,
 * write-block requests and image checks (CRC-16 and CRC-32) addressed to its
 * own target id,
 * writes each block at block x 256 in order from block 0, and starts the
 * application once the line has been quiet, if its image passed the check. */
#include <avr/boot.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <avr/wdt.h>

#include "boot_config.h"
#include "crc16.h"
#include "flash_job.h"
#include "frame_receiver.h"
#include "image_mark.h"
#include "reply.h"

/* Kept in the boot section so that a production step can give each board its
 * own name without building again; `used` keeps it when nothing refers to it
 * by name. */
const uint8_t boot_target_id[TARGET_ID_SIZE] PROGMEM __attribute__((used)) = TARGET_ID;

/* What the probe reply announces: bit 0, it answers the CRC-32 image check. */
#define CAPABILITIES 0x01
#define OFFSET_CAPABILITIES 30

static uint16_t expected_block; /* the block that follows the last one acknowledged */
static bool failed;             /* a block read back wrong: refusals until the next probe */

/* Signature and target id, compared with those of our own replies. */
__attribute__((noinline)) static bool addressed_to_us(const uint8_t *packet) {
  for (uint8_t i = OFFSET_SIGNATURE; i < OFFSET_COMMAND; ++i)
    if (packet[i] != reply_packet[i]) return false;
  return true;
}

static flash_addr_t block_address(uint16_t block) { return (flash_addr_t)block * BLOCK_SIZE; }

static void step_job(void) {
  /* The block was acknowledged once it was in whole; a read-back that
   * differs refuses every block and check after it. */
  if (flash_job_step() == JOB_MISMATCH) failed = true;
}

/* What is decided about a request depends on the blocks before it. */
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

static void restart_session(void) {
  finish_job();
  failed = false;
  expected_block = 0;
  flash_job_restart_crc();
}

/* 0 when `block` is the one expected next, or the one just written again
 * (its acknowledgement was lost); else the reason to refuse it. */
static uint8_t block_refusal(uint16_t block) {
  if (failed) return REFUSED_READ_BACK;
  /* The boot section is never written. */
  if (block >= (uint16_t)(BOOT_START / BLOCK_SIZE)) return REFUSED_OUTSIDE;
  if (block == expected_block || block + 1 == expected_block) return 0;
  return REFUSED_NOT_NEXT;
}

/* The CRC of the image's `size` bytes from address 0, a CRC-32 when `wide`,
 * else a CRC-16: what the blocks of this session folded in as they were
 * written and read back, and the rest read now. Only the one asked for is
 * computed: at 16 MHz a whole application section takes a good part of a
 * second. The fields are compared as the little-endian bytes they are. */
static bool image_matches(const uint8_t *packet, bool wide) {
  uint32_t size;
  __builtin_memcpy(&size, packet + OFFSET_IMAGE_SIZE, sizeof size);
  if (failed || size > BOOT_START) return false;
  flash_addr_t end = (flash_addr_t)size;
  flash_addr_t address = 0;
  static struct image_crc crc;
  image_crc_start(&crc);
  flash_addr_t last = block_address(expected_block - 1);
  if (expected_block != 0 && end >= last) {
    address = last;
    crc = *flash_job_crc_before_block();
  }
  uint8_t which = wide ? CRC32_ONLY : CRC16_ONLY;
  while (address < end) image_crc_fold(&crc, FLASH_READ(address++), which);
  /* The CRC-32 is the complement of its running value. */
  const uint8_t *mine = (const uint8_t *)&crc.crc16;
  const uint8_t *theirs = packet + OFFSET_IMAGE_CRC;
  uint8_t count = sizeof crc.crc16;
  uint8_t flip = 0;
  if (wide) {
    mine = (const uint8_t *)&crc.crc32;
    count = sizeof crc.crc32;
    flip = 0xFF;
  }
  while (count--)
    if ((uint8_t)(*mine++ ^ flip) != *theirs++) return false;
  return true;
}

/* Out of line: inlined into the receiver, its registers were saved and
 * restored for every byte received, too slow at 1000000 baud. */
__attribute__((noinline)) void session_frame_done(uint8_t *packet) {
  if (!addressed_to_us(packet)) return;
  uint16_t command = get_u16(packet + OFFSET_COMMAND);
  uint16_t length = get_u16(packet);
  uint16_t block = get_u16(packet + OFFSET_BLOCK);
  if (command == CMD_PROBE) {
    restart_session();
    /* A probe that comes while a reply is on its way goes unanswered. */
    if (reply_idle())
      reply_queue(CMD_PROBE | REPLY_FLAG, 32, 'B' | ('L' << 8), 'K' | ('2' << 8));
    return;
  }
  if (command == CMD_WRITE_BLOCK && length == WRITE_BLOCK_LENGTH) {
    finish_job();
    uint8_t refusal = block_refusal(block);
    if (refusal == 0 && block == expected_block) {
      /* The image in flash is about to change: until it passes a new
       * check, it must not start. */
      image_mark_store(false);
      flash_job_start(block_address(block), packet + OFFSET_DATA);
      receiver_keep_packet();
      ++expected_block;
    }
    finish_reply();
    /* The block is whole and intact in memory: it is acknowledged while it
     * is written and read back. */
    /* An acknowledgement ends before the reason. */
    reply_queue(CMD_WRITE_BLOCK | (refusal ? REFUSAL_FLAG : REPLY_FLAG), refusal ? 30 : 28, block, refusal);
    return;
  }
  /* The two image checks differ only in the width of their CRC. */
  bool wide = command == CMD_CHECK_IMAGE32;
  if ((command == CMD_CHECK_IMAGE && length == CHECK_IMAGE_LENGTH) ||
      (wide && length == CHECK_IMAGE32_LENGTH)) {
    finish_job();
    finish_reply();
    bool passed = image_matches(packet, wide);
    if (passed) image_mark_store(true);
    /* A pass is the header alone. */
    reply_queue(command | (passed ? REPLY_FLAG : REFUSAL_FLAG), passed ? HEADER_LENGTH : 30, 0, REFUSED_IMAGE);
  }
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
  reply_packet[OFFSET_SIGNATURE] = 'B';
  reply_packet[OFFSET_SIGNATURE + 1] = 'O';
  reply_packet[OFFSET_SIGNATURE + 2] = 'O';
  reply_packet[OFFSET_SIGNATURE + 3] = 'T';
  for (uint8_t i = 0; i < TARGET_ID_SIZE; ++i)
    reply_packet[OFFSET_TARGET_ID + i] = FLASH_READ(id_address + i);
  reply_packet[OFFSET_CAPABILITIES] = CAPABILITIES; /* its high byte stays zero */

  /* Double speed halves the rounding error of the baud divisor at 16 MHz. */
  UCSR0A = _BV(U2X0);
  UBRR0 = (uint16_t)((F_CPU + BAUD * 4UL) / (BAUD * 8UL) - 1UL);
  UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
  UCSR0B = _BV(RXEN0) | _BV(TXEN0);
  TCCR1A = 0;
  TCCR1B = _BV(CS12) | _BV(CS10);
  TCNT1 = 0;
  receiver_init();
  restart_session();

  for (;;) {
    /* A received byte comes first: the UART holds only two. */
    if (UCSR0A & _BV(RXC0)) {
      uint8_t byte = UDR0;
      TCNT1 = 0;
      receiver_feed(byte);
      continue;
    }
    reply_service();
    step_job();
    if (TCNT1 >= QUIET_TICKS && !flash_job_active() && reply_idle()) {
      if (image_mark_valid()) start_application();
      TCNT1 = 0;
    }
  }
}
