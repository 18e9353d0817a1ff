/*
 * Converts between UTF-8 and the system's wide strings, and turns a Win32 error code into UTF-8
 * text. Both conversions call the system twice: once with no buffer to learn the size, then again
 * to fill a buffer of exactly that size. A mismatch between the two calls counts as failure.
 * SystemReason builds on Utf8FromWide, trims the system's trailing punctuation and falls back to a
 * numbered text.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "serial/win32_text.h"

namespace pkgflash::serial {

std::optional<std::wstring> WideFromUtf8(const std::string& text) {
  // Returns early because the system conversion calls reject a zero length as an error.
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  // MB_ERR_INVALID_CHARS makes malformed UTF-8 fail here instead of turning into replacement
  // characters.
  const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), needed) != needed) {
    return std::nullopt;
  }
  return wide;
}

std::string Utf8FromWide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), needed, nullptr, nullptr) != needed) {
    return {};
  }
  return narrow;
}

std::string SystemReason(unsigned long code) {
  // The wide variant: the narrow one would give the ANSI code page, which is
  // not what the tool prints.
  wchar_t* wide = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the pointer's address, hence the cast; the length excludes the terminator.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  std::string text = length != 0 && wide != nullptr ? Utf8FromWide(std::wstring_view(wide, length)) : std::string();
  if (wide != nullptr && LocalFree(wide) != nullptr) {
    // The buffer stays allocated: a few bytes, once per failure.
  }
  // For example "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace pkgflash::serial
