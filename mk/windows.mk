# Windows: cross-builds the command line and the Qt-free libraries with
# mingw-w64, runs their tests under wine, then programs the simulated product
# through COM1 from pkgflash.exe (tests/windows/e2e.sh). `make windows-package`
# makes $(WIN_BUILD)/pkgflash-VERSION-win64.zip (pkgflash.exe, README.txt, the
# docs); windows-test unpacks it and runs the unpacked pkgflash.exe under wine.
#
# Everything lives in $(WIN_BUILD): the CMake build, the libraries built for
# mingw ($(WIN_BUILD)/deps) and wine's prefix ($(WIN_BUILD)/wineprefix); each
# is made once and reused. Wine runs headless and quiet.
WIN_BUILD ?= build-windows
WIN_DIR := $(abspath $(WIN_BUILD))
WIN_DEPS := $(WIN_DIR)/deps
WIN_PREFIX := $(WIN_DIR)/wineprefix
WIN_TOOLCHAIN := $(CURDIR)/cmake/mingw-w64.cmake
WIN_ENV := env -u DISPLAY -u WAYLAND_DISPLAY WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= \
	WINEPREFIX=$(WIN_PREFIX)
# The tests start many short wine programs: one session for all of them. Tests
# are listed when ctest runs (PRE_TEST), not while the compiler competes for the
# machine: a wine start under load can outlast the listing's 5 s time limit.
WIN_SESSION := $(WIN_ENV) bash tests/windows/wine_session.sh

TEST_SUITES += windows-test

.PHONY: windows-build windows-package

# GoogleTest is built from Debian's sources for mingw (SQLite too, below); CLI11 and nlohmann-json
# are header-only, so their Debian headers and CMake files are copied.
$(WIN_DEPS)/.done: $(WIN_TOOLCHAIN) | deps
	@rm -rf $(WIN_DEPS) $(WIN_DIR)/deps-gtest
	@cmake -S /usr/src/googletest -B $(WIN_DIR)/deps-gtest -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_TOOLCHAIN_FILE=$(WIN_TOOLCHAIN) -DCMAKE_INSTALL_PREFIX=$(WIN_DEPS) >/dev/null
	@cmake --build $(WIN_DIR)/deps-gtest -j$(JOBS) >/dev/null
	@cmake --install $(WIN_DIR)/deps-gtest >/dev/null
	@mkdir -p $(WIN_DEPS)/include $(WIN_DEPS)/share/cmake
	@cp -r /usr/include/CLI /usr/include/nlohmann $(WIN_DEPS)/include/
	@cp -r /usr/share/cmake/CLI11 /usr/share/cmake/nlohmann_json $(WIN_DEPS)/share/cmake/
	@touch $@

# SQLite for mingw, from Debian's source package sqlite3 (apt-get source; the
# source lists come from scripts/install-deps.sh): its tree makes the
# amalgamation sqlite3.c (with tclsh), which is compiled into a static
# libsqlite3.a in the prefix, where CMake's FindSQLite3 finds it. PostgreSQL's
# libpq has no mingw build in Debian: the Windows build refuses postgresql://.
$(WIN_DEPS)/.sqlite: $(WIN_DEPS)/.done
	@rm -rf $(WIN_DIR)/deps-sqlite && mkdir -p $(WIN_DIR)/deps-sqlite/amalgamation
	@cd $(WIN_DIR)/deps-sqlite && apt-get source --download-only sqlite3 >/dev/null 2>&1 && tar xJf sqlite3_*.orig.tar.xz
	@cd $(WIN_DIR)/deps-sqlite/amalgamation && ../sqlite3-*/configure --disable-tcl >/dev/null && make sqlite3.c >/dev/null
	@cd $(WIN_DIR)/deps-sqlite/amalgamation && x86_64-w64-mingw32-gcc-posix -O2 -DSQLITE_THREADSAFE=1 \
		-DSQLITE_OMIT_LOAD_EXTENSION -c sqlite3.c -o sqlite3.o && x86_64-w64-mingw32-ar rcs libsqlite3.a sqlite3.o
	@mkdir -p $(WIN_DEPS)/include $(WIN_DEPS)/lib
	@cp $(WIN_DIR)/deps-sqlite/amalgamation/sqlite3.h $(WIN_DEPS)/include/
	@cp $(WIN_DIR)/deps-sqlite/amalgamation/libsqlite3.a $(WIN_DEPS)/lib/
	@touch $@

# The first start of wine creates the prefix; later runs find it.
$(WIN_PREFIX)/system.reg: | deps
	@mkdir -p $(WIN_DIR)
	@echo "windows: creating the wine prefix $(WIN_PREFIX)"
	@$(WIN_ENV) wineboot -i >/dev/null 2>&1
	@$(WIN_ENV) wineserver -w

windows-build: $(WIN_DEPS)/.done $(WIN_DEPS)/.sqlite $(WIN_PREFIX)/system.reg
	@cmake -S . -B $(WIN_BUILD) -G Ninja -DPKGFLASH_GUI=OFF -DPKGFLASH_BENCH=OFF -DPKGFLASH_WERROR=ON \
		-DCMAKE_TOOLCHAIN_FILE=$(WIN_TOOLCHAIN) -DPKGFLASH_WIN_DEPS=$(WIN_DEPS) \
		-DPKGFLASH_WINEPREFIX=$(WIN_PREFIX) -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
	@cmake --build $(WIN_BUILD) -j$(JOBS)

windows-package: windows-build
	@rm -f $(WIN_BUILD)/pkgflash-*-win64.zip
	@cd $(WIN_BUILD) && cpack -G ZIP >/dev/null
	@ls $(WIN_BUILD)/pkgflash-*-win64.zip

windows-test: build windows-package
	@$(WIN_SESSION) ctest --test-dir $(WIN_BUILD) --output-on-failure --timeout 300
	@$(WIN_ENV) bash tests/packaging/windows_zip_test.sh $(abspath $(BUILD))/bin/pkgflash $(WIN_DIR)
	@$(WIN_ENV) bash tests/windows/e2e.sh $(abspath $(BUILD))/bin/pkgflash $(WIN_DIR)/bin/pkgflash.exe $(WIN_DIR)/e2e
