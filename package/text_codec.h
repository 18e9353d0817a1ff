#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "package/firmware_package.h"

namespace pkgflash {

// Converts a KOI8-R text field in place to Windows-1251, up to its first zero byte.
void Koi8rToCp1251(std::uint8_t* field, std::size_t length);

// Windows-1251 bytes up to the first zero byte (or the end) as UTF-8, for display.
std::string Cp1251ToUtf8(std::span<const std::uint8_t> bytes);

// A loaded (Windows-1251) text field as UTF-8.
std::string FieldText(const TextField& field);

}  // namespace pkgflash
