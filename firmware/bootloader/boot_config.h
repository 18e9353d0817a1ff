/* Build-time settings of the bootloader; the Makefile passes each one. */
#ifndef BOOT_CONFIG_H
#define BOOT_CONFIG_H

#include <avr/io.h>
#include <stdint.h>

#ifndef F_CPU
#error "F_CPU (the clock in Hz) must be given"
#endif
#ifndef BAUD
#define BAUD 115200UL
#endif
/* The line must have been silent this long before the application starts. */
#ifndef QUIET_MS
#define QUIET_MS 1000UL
#endif
/* Size of the boot section in bytes; the linker places the code at its start. */
#ifndef BOOT_SIZE
#define BOOT_SIZE 2048UL
#endif
/* This controller's name on the line: up to 16 characters, padded with zeros. */
#ifndef TARGET_ID
#define TARGET_ID "BOOT-DEFAULT"
#endif

#define BOOT_START ((uint32_t)FLASHEND + 1UL - BOOT_SIZE)
#define BLOCK_SIZE 256U
#define PAGES_PER_BLOCK (BLOCK_SIZE / SPM_PAGESIZE)

/* The last EEPROM byte belongs to the bootloader: it holds IMAGE_VALID only
 * while the application section holds an image that passed its check. */
#define IMAGE_MARK_ADDRESS E2END
#define IMAGE_VALID 0x5A

/* Parts above 64 KiB need the far (RAMPZ) forms of flash reads. */
#include <avr/pgmspace.h>
#if FLASHEND > 0xFFFF
typedef uint32_t flash_addr_t;
#define FLASH_READ(address) pgm_read_byte_far(address)
#else
typedef uint16_t flash_addr_t;
#define FLASH_READ(address) pgm_read_byte(address)
#endif

/* Timer 1 counts at F_CPU / 1024 and measures the quiet period. */
#define QUIET_TICKS ((uint16_t)((F_CPU / 1024UL) * QUIET_MS / 1000UL))
#if (F_CPU / 1024UL) * QUIET_MS / 1000UL > 0xFFFFUL
#error "QUIET_MS is too long for the 16-bit timer"
#endif

#endif
