/*
 * Measures the column width of the terminal a stream writes to, and cuts text to fit it.
 * TerminalColumns asks the Windows console or uses TIOCGWINSZ, and returns 0 when either query
 * fails. FitToColumns counts UTF-8 code points and cuts just before the one that would fill the
 * last column.
 */
#include "cli/terminal_width.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace pkgflash::cli {

int TerminalColumns(std::FILE* stream) {
  const int fd = stream ? fileno(stream) : -1;
  if (fd < 0) return 0;
#ifdef _WIN32
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
#else
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
#endif
}

std::string FitToColumns(const std::string& text, int columns) {
  if (columns <= 0) return text;
  // Example: with 10 columns, 9 code points are kept and the cut falls at the first byte of the
  // 10th, so a multi-byte code point is never split.
  const auto fits = static_cast<std::size_t>(columns - 1);
  std::size_t points = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // A byte that continues a sequence belongs to the code point before it.
    if ((static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) continue;
    if (points == fits) return text.substr(0, at);
    ++points;
  }
  return text;
}

}  // namespace pkgflash::cli
