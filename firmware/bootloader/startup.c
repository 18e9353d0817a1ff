/* The reset entry, in place of the C library's start-up code: the boot section
 * has no room for an interrupt vector table it never uses. It is also reached
 * from an application that runs into erased flash, so nothing is assumed of
 * the registers; and erased flash executes as SBRS r31,7, which may skip the
 * first instruction here: that one is a NOP. */
#include <avr/io.h>

__attribute__((naked, used, section(".vectors"))) void boot_entry(void) {
  __asm__ __volatile__(
      "nop\n\t"
      "clr r1\n\t"
      "out __SREG__, r1\n\t"
      "ldi r28, lo8(%[ramend])\n\t"
      "ldi r29, hi8(%[ramend])\n\t"
      "out __SP_H__, r29\n\t"
      "out __SP_L__, r28\n\t"
      /* Zero .bss: the only initialized data this program has. */
      "ldi r26, lo8(__bss_start)\n\t"
      "ldi r27, hi8(__bss_start)\n\t"
      "ldi r18, hi8(__bss_end)\n\t"
      "rjmp 2f\n"
      "1:\n\t"
      "st X+, r1\n"
      "2:\n\t"
      "cpi r26, lo8(__bss_end)\n\t"
      "cpc r27, r18\n\t"
      "brne 1b\n\t"
      "jmp main\n\t" ::[ramend] "i"(RAMEND));
}
