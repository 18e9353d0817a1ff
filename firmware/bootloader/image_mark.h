/* The "image valid" mark in EEPROM: cleared before the first page of a new
 * image is touched, set once the image has passed its check. The application
 * starts only while it is set, so an interrupted run stays in the bootloader. */
#ifndef IMAGE_MARK_H
#define IMAGE_MARK_H

#include <stdbool.h>
#include <stdint.h>

bool image_mark_valid(void);
/* Writes IMAGE_VALID or the erased value, unless the mark holds it already. */
void image_mark_store(bool valid);

#endif
