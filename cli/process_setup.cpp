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
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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
  // A descriptor among 0-2 that was closed (`>&-`) would be the next file
  // opened, the run log say, and the tool's own text would land in it.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // open() takes the lowest free number, which is `fd`; anything else is
    // no descriptor of ours to keep.
    if (opened >= 0 && opened != fd) (void)::close(opened);
  }
  // A log pipe whose reader left, or stdout into `head`, is a failed write
  // with EPIPE that the tool reports, not a silent death by SIGPIPE.
  (void)std::signal(SIGPIPE, SIG_IGN);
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
