#include "cli/trusted_keys.h"

// Compiled once per executable: the folder is fixed when the program is built
// (the tests build a program of their own with a folder they control).
const char* pkgflash::cli::MachineTrustedKeysFolder() { return PKGFLASH_TRUSTED_KEYS_DIR; }
