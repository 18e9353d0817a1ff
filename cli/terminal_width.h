#pragma once

#include <cstdio>
#include <string>

namespace pkgflash::cli {

// The width of the terminal that `stream` writes to, in columns, as it is now
// (read again at each call, so a resized window is followed); 0 when it is no
// terminal or its size is unknown.
int TerminalColumns(std::FILE* stream);

// `text` (printable UTF-8) cut to fit in a line of `columns` columns and leave
// the last one free, so a redrawn line never wraps: a wrapped line would not be
// erased by the redraw and the screen would fill with its copies. Each code
// point counts as one column; a width of 0 leaves the text whole.
std::string FitToColumns(const std::string& text, int columns);

}  // namespace pkgflash::cli
