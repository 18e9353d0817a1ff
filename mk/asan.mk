# The whole test suite once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc) in $(ASAN_BUILD) and run with LeakSanitizer
# on. Any report fails the suite: UBSan stops at its first (no recovery),
# ASan at its first error, LSan fails the process that leaked. Suppressions
# cover third-party libraries only (tests/sanitizers/lsan.supp says why each).
# The soak (label soak) is left to its own step; under ASan it would take hours.
# So are the AVR tests (label avr), which pace simulated time to the wall clock.
ASAN_BUILD ?= build-asan
ASAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	QT_QPA_PLATFORM=offscreen

TEST_SUITES += asan-test

.PHONY: asan-build

# Tests are listed when ctest runs (PRE_TEST), so that the listing runs under
# the options above too. -O1 with line tables only (-g1) is what the
# sanitizers need for exact reports with file and line; -O2 with full debug
# information took twice as long to compile, for no better report.
ASAN_OPT := -O1 -g1 -DNDEBUG
asan-build: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPKGFLASH_BENCH=OFF -DPKGFLASH_WERROR=ON \
		-DCMAKE_C_FLAGS_RELWITHDEBINFO="$(ASAN_OPT)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(ASAN_OPT)" \
		-DCMAKE_C_FLAGS="$(ASAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(ASAN_FLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS="$(ASAN_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(ASAN_FLAGS)" \
		-DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
	@cmake --build $(ASAN_BUILD) -j$(JOBS)

asan-test: asan-build
	@$(ASAN_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure --timeout 900 -LE '^(soak|avr)$$'
