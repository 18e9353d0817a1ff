# The soak: the largest package (16 x 500000 bytes) three times in a row by the
# command line and by the window (tests/reliability, label soak). It takes
# minutes because of the line's fixed pacing, so it runs once, here, in the
# normal build and not under the sanitizers; the two front ends run side by
# side, as both mostly wait on their timers. The figures (time and memory of
# each run) are printed at the end and kept in $(BUILD)/soak.log.
TEST_SUITES += soak-test

soak-test: build
	@PKGFLASH_SOAK=1 ctest --test-dir $(BUILD) --output-on-failure -L soak -j2 --timeout 3600 \
		--output-log $(BUILD)/soak.log; status=$$?; \
	grep -hE 'soak run|after soak' $(BUILD)/soak.log; exit $$status
