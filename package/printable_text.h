#pragma once

#include <string>
#include <string_view>

namespace pkgflash {

// A text as it may be printed for a person on a terminal: control characters
// (C0, DEL and the C1 range, which terminals may act on) and bytes that are
// not valid UTF-8 become `\xHH`; valid UTF-8, Cyrillic included, stays as it
// is. A description, a path or a port name can hold anything; printed raw, an
// ESC or a CR would move the cursor or forge a line. Applying it twice gives
// the same text.
std::string PrintableText(std::string_view text);

}  // namespace pkgflash
