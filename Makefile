# Set-up, build and tests. `make demo` and `make test` work on a fresh Debian 12
# machine: both install what is missing first (scripts/install-deps.sh).
BUILD ?= build
# The project's own builds treat warnings as errors; a plain CMake build does not.
CMAKE_FLAGS ?= -DPKGFLASH_WERROR=ON
# Further test suites (cross builds, sanitizers, fuzzing, firmware) add
# themselves to TEST_SUITES from mk/*.mk.
TEST_SUITES := native-test
# Builds take as many jobs as the machine has cores.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

-include mk/*.mk

.PHONY: all deps configure build test demo native-test $(TEST_SUITES)

all: build

deps:
	@bash scripts/install-deps.sh

# Everything on: a folder that `make demo` configured for the command line
# alone gets the window, the tests and the benchmarks back.
configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DPKGFLASH_GUI=ON -DPKGFLASH_TESTS=ON -DPKGFLASH_BENCH=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD)

# The AVR tests (label avr) are a suite of their own: mk/avr.mk.
native-test: build
	@ctest --test-dir $(BUILD) --output-on-failure --timeout 300 -LE '^avr$$'

test: $(TEST_SUITES)

# The demo runs `pkgflash` alone: it installs and builds only that. A folder
# it configures has no window, tests or benchmarks; `make build` adds them.
demo:
	@bash scripts/install-deps.sh demo
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) -G Ninja -DPKGFLASH_GUI=OFF -DPKGFLASH_TESTS=OFF \
		-DPKGFLASH_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) --target pkgflash
	@bash scripts/demo.sh $(BUILD)
