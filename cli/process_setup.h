#pragma once

#include <string>
#include <vector>

namespace pkgflash::cli {

// Settings of the process that the command line needs on its platform: on
// Windows a UTF-8 console and a 1 ms scheduler tick; on POSIX descriptors
// 0-2 on /dev/null where they were closed, and SIGPIPE ignored.
void PrepareProcess();

// The command line's arguments as UTF-8. On Windows `argv` is in the ANSI code
// page, which cannot hold Cyrillic descriptions; the wide command line can.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

}  // namespace pkgflash::cli
