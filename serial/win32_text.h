#pragma once

// Windows only: the system's wide strings and its error texts as the UTF-8
// the tool prints and logs. One copy for every library that talks to Win32
// (serial, runlog, the command line).

#include <optional>
#include <string>
#include <string_view>

namespace pkgflash::serial {

// UTF-8 as the system's wide string; nothing for text that does not convert.
std::optional<std::wstring> WideFromUtf8(const std::string& text);
// The system's wide characters as UTF-8; empty if they cannot be converted.
std::string Utf8FromWide(std::wstring_view text);

// The system's words for a Win32 error code, in UTF-8, without the closing
// full stop and line break; "error N" when the system has none.
std::string SystemReason(unsigned long code);

}  // namespace pkgflash::serial
