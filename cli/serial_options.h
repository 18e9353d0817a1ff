#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "error/error.h"
#include "package/firmware_package.h"
#include "serials/serial_field.h"
#include "store/serial_store.h"

namespace pkgflash::cli {

// --store, --serial and --operator, as `program` and `station` take them.
struct SerialOptions {
  std::string store;                 // empty: none
  std::vector<std::string> serials;  // each POOL:ENTRY:ADDRESS:FORMAT
  std::optional<std::string> operator_name;
};

void AddSerialOptions(CLI::App& command, SerialOptions& options);

// The store and the fields, ready for the products: the fields read and
// checked against `package` (usage errors, exit 2), the store opened, the
// reservations of processes that are gone made void, the pools checked
// against the fields. Done before any port is touched; a store that cannot
// be reached is a log failure (exit 7) in the store's words.
struct SerialSetup {
  std::unique_ptr<store::SerialStore> store;  // none without --store
  std::vector<serials::SerialField> fields;
};
// The fields alone, before the package is loaded: --serial without --store
// is refused first.
Expected<std::vector<serials::SerialField>> ReadSerialFields(const SerialOptions& options);
Expected<SerialSetup> OpenSerialSetup(const SerialOptions& options, std::vector<serials::SerialField> fields,
                                      const FirmwarePackage& package);

}  // namespace pkgflash::cli
