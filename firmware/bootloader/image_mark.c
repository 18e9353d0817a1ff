#include "image_mark.h"

#include <avr/boot.h>
#include <avr/eeprom.h>

#include "boot_config.h"

static uint8_t mark_read(void) {
  eeprom_busy_wait();
  EEAR = IMAGE_MARK_ADDRESS;
  EECR |= _BV(EERE);
  return EEDR;
}

bool image_mark_valid(void) { return mark_read() == IMAGE_VALID; }

void image_mark_store(bool valid) {
  uint8_t value = valid ? IMAGE_VALID : 0xFF;
  if (mark_read() == value) return; /* spares the cell a write per session */
  /* The part takes no EEPROM write while a flash operation runs. */
  boot_spm_busy_wait();
  EEDR = value;
  /* EEPE must follow EEMPE within four cycles: out, then sbi. */
  EECR = _BV(EEMPE);
  EECR |= _BV(EEPE);
}
