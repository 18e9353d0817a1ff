#pragma once

#include <optional>
#include <string>

namespace pkgflash::runlog {

// UTF-8 to the system's wide strings and back; nothing for text that does
// not convert.
std::optional<std::wstring> WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);

// The system's words for a Win32 error code, in UTF-8.
std::string SystemReason(unsigned long code);

}  // namespace pkgflash::runlog
