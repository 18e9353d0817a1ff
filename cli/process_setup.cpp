#include "cli/process_setup.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <mmsystem.h>
#include <shellapi.h>

#include "serial/win32_text.h"
#else
#include "runlog/stop_request.h"
#endif

namespace pkgflash::cli {

void PrepareProcess() {
#ifdef _WIN32
  // The texts are UTF-8; a console left at its OEM code page would garble the
  // Russian ones. Without a console (output to a file or a pipe) the call
  // fails and the bytes pass through unchanged, which is what a reader wants.
  (void)SetConsoleOutputCP(CP_UTF8);
  // The default tick of about 15.6 ms would stretch the 3 ms gap before each
  // block and the run's waits on the port; the period ends with the process.
  (void)timeBeginPeriod(1);
#else
  runlog::KeepStandardDescriptors();
#endif
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
#ifdef _WIN32
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr) {
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) arguments.push_back(serial::Utf8FromWide(wide[i]));
    (void)LocalFree(wide);
    return arguments;
  }
  // Without the wide command line the ANSI one is still better than nothing.
#endif
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace pkgflash::cli
