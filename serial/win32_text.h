#pragma once

#include <cstddef>
#include <string>

namespace pkgflash::serial {

// `length` wide characters of the system's as UTF-8, the text the command
// line prints; empty if they cannot be converted.
std::string WideToUtf8(const wchar_t* text, std::size_t length);

}  // namespace pkgflash::serial
