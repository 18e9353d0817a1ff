#pragma once

#include <cstdint>
#include <string>

#include "error/error.h"
#include "store/serial_store.h"

namespace pkgflash::store {

// "reserved", "used", "void"; "available" for a value with no row.
const char* StateText(SerialState state);
// The state a row's `state` column names; Available for any other text.
SerialState StateFromText(const std::string& text);

// A failure of the store: what was being done and the store's own words, with
// the store (its URI, password masked) as the context; exit status 7.
Error StoreFailure(const std::string& uri, const std::string& doing, const std::string& words);

// The greatest value a pool may hold: both backends keep values as signed
// 64-bit integers.
constexpr std::uint64_t kLargestSerial = 9223372036854775807ULL;

}  // namespace pkgflash::store
