#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "serial/win32_text.h"

namespace pkgflash::serial {

std::string WideToUtf8(const wchar_t* text, std::size_t length) {
  if (text == nullptr || length == 0) return {};
  const int wide_length = static_cast<int>(length);
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text, wide_length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string utf8(static_cast<std::size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text, wide_length, utf8.data(), needed, nullptr, nullptr) != needed) {
    return {};
  }
  return utf8;
}

}  // namespace pkgflash::serial
