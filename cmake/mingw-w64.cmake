# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which has std::thread). Executables are linked statically so that
# they run under wine, or on a bare Windows machine, without the compiler's
# DLLs next to them.
#
#   cmake -S . -B build-windows -G Ninja -DPKGFLASH_GUI=OFF \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DPKGFLASH_WIN_DEPS=<prefix with GoogleTest and CLI11 for mingw>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PKGFLASH_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PKGFLASH_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PKGFLASH_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${PKGFLASH_MINGW}-windres)

# Libraries and packages come from the mingw sysroot, or from the prefix into
# which the Windows make step builds GoogleTest and copies CLI11's headers;
# never from the host, whose headers and libraries are for Linux.
set(PKGFLASH_WIN_DEPS "" CACHE PATH "Prefix of the libraries built for mingw")
set(CMAKE_FIND_ROOT_PATH /usr/${PKGFLASH_MINGW} ${PKGFLASH_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# zlib from Debian's libz-mingw-w64-dev, in the sysroot above: its static
# libz.a, never the import library of a zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# Tests and test discovery run the .exe files under wine: headless (no
# DISPLAY), quiet, without the Mono and Gecko installers, in a prefix of the
# build's own. The first start of wine creates the prefix, which takes a while;
# mk/windows.mk creates it before anything runs.
set(PKGFLASH_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "wine prefix for running the tests")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PKGFLASH_WIN_DEPS PKGFLASH_WINEPREFIX)
find_program(PKGFLASH_WINE NAMES wine wine64)
if(PKGFLASH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env -u DISPLAY -u WAYLAND_DISPLAY WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml="
      WINEPREFIX=${PKGFLASH_WINEPREFIX} ${PKGFLASH_WINE})
endif()
