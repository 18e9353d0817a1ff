# The reference AVR bootloader (firmware/bootloader) and its simavr harness
# (sim/avr): the build makes the bootloader for the ATmega328P and the
# ATmega1284P with avr-gcc; avr-test runs tests/avr, which program it on
# simulated parts, through `pkgflash program` too. These tests pace simulated
# time to the wall clock, so they run on their own rather than in native-test:
# they carry the ctest label avr.
TEST_SUITES += avr-test

.PHONY: avr-demo

avr-test: build
	@ctest --test-dir $(BUILD) -L '^avr$$' --output-on-failure --timeout 300

# Programs the sample package into a simulated two-controller product and
# checks each flash against its image.
avr-demo: build
	@bash sim/avr/avr-demo.sh $(BUILD)
