#include "trust/trust_policy.h"

// Compiled once per executable: the folder is fixed when the program is built
// (the tests build programs of their own with a folder they control).
const char* pkgflash::trust::MachineTrustedKeysFolder() { return PKGFLASH_TRUSTED_KEYS_DIR; }
