# The soak: the largest package (16 x 500000 bytes) three times in a row by the
# command line and by the window (tests/reliability, label soak), not under the
# sanitizers. The line's fixed pacing sets its length: about 2 minutes a run by
# the command line (3 ms before each block), about 10 minutes a run by the
# window (a reply waits for the next 10 ms poll). `make test` runs the command
# line's soak; `make soak-test` runs both, side by side. The figures (time and
# memory of each run) are printed at the end and kept in $(BUILD)/soak*.log.
TEST_SUITES += cli-soak-test

.PHONY: cli-soak-test soak-test

cli-soak-test: build
	@PKGFLASH_SOAK=1 ctest --test-dir $(BUILD) --output-on-failure -L soak -R CliSoak --timeout 3600 \
		--output-log $(BUILD)/soak-cli.log; status=$$?; \
	grep -hE 'soak run|after soak' $(BUILD)/soak-cli.log; exit $$status

soak-test: build
	@PKGFLASH_SOAK=1 ctest --test-dir $(BUILD) --output-on-failure -L soak -j2 --timeout 3600 \
		--output-log $(BUILD)/soak.log; status=$$?; \
	grep -hE 'soak run|after soak' $(BUILD)/soak.log; exit $$status
