# Debian packages: `make package` builds pkgflash and pkgflash-gui in Release
# in $(PKG_BUILD) (warnings are not errors there: a package build must not
# depend on one compiler's warnings) and makes pkgflash_VERSION_ARCH.deb and
# pkgflash-gui_VERSION_ARCH.deb with CPack. `make package-test` checks them:
# lintian, then the packages unpacked into a scratch folder with dpkg -x (the
# machine is not changed) and run from there (tests/packaging/package_test.sh).
PKG_BUILD ?= build-package
# Debian's optimisation (-O2, as dpkg-buildflags gives it; CMake's Release
# would be -O3).
PKG_OPT := -O2 -DNDEBUG
# Debian's hardening of programs (what dpkg-buildflags' hardening=+all adds).
PKG_HARDENING := -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection
PKG_LINK_HARDENING := -Wl,-z,relro -Wl,-z,now

TEST_SUITES += package-test

.PHONY: package

package: deps
	@cmake -S . -B $(PKG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPKGFLASH_WERROR=OFF \
		"-DCMAKE_C_FLAGS_RELEASE=$(PKG_OPT)" "-DCMAKE_CXX_FLAGS_RELEASE=$(PKG_OPT)" \
		-DPKGFLASH_TESTS=OFF -DPKGFLASH_BENCH=OFF "-DCMAKE_CXX_FLAGS=$(PKG_HARDENING)" \
		"-DCMAKE_EXE_LINKER_FLAGS=$(PKG_LINK_HARDENING)" >/dev/null
	@cmake --build $(PKG_BUILD) --target pkgflash pkgflash-gui pkgflash-station pkgflash_install_files
	@rm -f $(PKG_BUILD)/*.deb
	@cd $(PKG_BUILD) && cpack -G DEB >/dev/null
	@ls $(PKG_BUILD)/*.deb

package-test: package
	@bash tests/packaging/package_test.sh $(PKG_BUILD)
