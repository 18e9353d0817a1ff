# Set-up, build and tests. `make demo` and `make test` work on a fresh Debian 12
# machine: both install what is missing first (scripts/install-deps.sh).
BUILD ?= build
# The project's own builds treat warnings as errors; a plain CMake build does not.
CMAKE_FLAGS ?= -DPKGFLASH_WERROR=ON
# Further test suites (cross builds, sanitizers, fuzzing, firmware) add
# themselves to TEST_SUITES from mk/*.mk.
TEST_SUITES := native-test

-include mk/*.mk

.PHONY: all deps configure build test demo native-test $(TEST_SUITES)

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD)

# The AVR tests (label avr) are a suite of their own: mk/avr.mk.
native-test: build
	@ctest --test-dir $(BUILD) --output-on-failure --timeout 300 -LE '^avr$$'

test: $(TEST_SUITES)

demo: build
	@bash scripts/demo.sh $(BUILD)
