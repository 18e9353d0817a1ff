#pragma once

#include <string_view>

#include "package/expected.h"
#include "package/firmware_package.h"

namespace pkgflash {

// A UTF-8 text as a KOI8-R text field, zero-padded. Only what the loader's
// conversion shows back unchanged can be stored: printable ASCII (no control
// characters, which would break a one-line layout, and no zero byte, which
// ends a field) and the letters А–Я, а–я. Ё and ё are refused, since the
// loader leaves their KOI8-R bytes as they are. The error names the character.
Expected<TextField> EncodeKoi8rField(std::string_view utf8);

}  // namespace pkgflash
