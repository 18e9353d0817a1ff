/*
 * Registers the package admission options on a command, writing parsed values into the caller's
 * AdmissionOptions. --trust collects its values into options.trust, while --package-sha256 is
 * checked for form at parse time.
 */
#include "cli/trusted_keys.h"

#include <string>

namespace pkgflash::cli {

void AddAdmissionOptions(CLI::App& command, AdmissionOptions& options) {
  command
      .add_option("--trust", options.trust,
                  "program only a package signed by this key (a .pub file, or a folder whose *.pub files are "
                  "all trusted); repeatable. Any other package is refused, exit status 8, before a port is opened")
      ->type_name("KEY");
  command
      .add_option("--package-sha256", options.package_sha256,
                  "program only the package whose SHA-256 (as info --json shows it) is HEX; another is refused, "
                  "exit status 8, before a port is opened")
      ->type_name("HEX")
      ->check([](const std::string& value) {
        // Both letter cases pass. The check returns an empty string to accept, as CLI11 expects,
        // and a message otherwise, so a 63- or 65-character value is rejected.
        if (value.size() != 64 || value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
          return std::string("give 64 hex digits");
        }
        return std::string();
      });
}

}  // namespace pkgflash::cli
