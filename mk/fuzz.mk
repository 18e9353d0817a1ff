# Fuzzing: libFuzzer targets (tests/fuzz) built with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer in $(FUZZ_BUILD).
# `make test` runs each for FUZZ_TEST_SECONDS; `make fuzz FUZZ_SECONDS=N` for N
# seconds each (FUZZ_TARGETS picks some: package_loader frame_decoder
# boot_reply intel_hex request_handler).
FUZZ_BUILD ?= build-fuzz
FUZZ_CXX ?= clang++-14
FUZZ_TEST_SECONDS ?= 30
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?=

TEST_SUITES += fuzz-test

.PHONY: fuzz-build fuzz

fuzz-build: deps
	@cmake -S tests/fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j$(JOBS)

fuzz-test: fuzz-build
	@bash tests/fuzz/run_fuzz.sh $(FUZZ_BUILD) $(FUZZ_TEST_SECONDS) $(FUZZ_TARGETS)

fuzz: fuzz-build
	@bash tests/fuzz/run_fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)
