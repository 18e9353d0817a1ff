/*
 * Adds --store, --serial and --operator to a command and turns their values into a SerialSetup in
 * two steps. ReadSerialFields parses each --serial text before the package is loaded.
 * OpenSerialSetup then checks those fields against the package, opens the store when one is named
 * and checks its pools against the fields. StoreError gives failures from opening and from the
 * pool check the log kind and a default hint, while usage errors keep their kind.
 */
#include "cli/serial_options.h"

#include <utility>

#include "serials/product_serials.h"

namespace pkgflash::cli {
namespace {

// The store's own words; what the user does about it depends on the store.
Error StoreError(Error error) {
  // A usage error stays one; every other kind becomes a log failure.
  if (error.kind != ErrorKind::Usage) error.kind = ErrorKind::Log;
  // A hint the store already gave is kept; only an empty one is filled in.
  if (error.hint.empty()) {
    error.hint = "check that the store can be reached and written, then start again; nothing was sent";
  }
  return error;
}

}  // namespace

void AddSerialOptions(CLI::App& command, SerialOptions& options) {
  command
      .add_option("--store", options.store,
                  "the store of serial numbers and records: sqlite:PATH (one station) or a postgresql:// URI "
                  "(several stations sharing it); every entry and product record goes there too, and a product "
                  "is programmed only once its record and its serials' use are committed together. A store "
                  "that cannot be reached or written: exit status 7")
      ->type_name("STORE");
  // With expected(1) and TakeAll, each --serial takes one value, and repeated uses are all
  // collected into options.serials in the order given.
  command
      .add_option("--serial", options.serials,
                  "write a value of pool POOL into entry ENTRY (from 1) at byte ADDRESS (decimal or 0x hex) "
                  "of each product's image, as FORMAT: u16le, u16be, u32le, u32be, u64le, u64be, dec:W "
                  "(zero-padded decimal digits) or hex:W (upper-case hex digits); a field after the image's "
                  "end extends it with 0xFF. Repeat it, one per field; needs --store and bootloaders of "
                  "revision 2")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("POOL:ENTRY:ADDRESS:FORMAT");
  command.add_option("--operator", options.operator_name, "who runs the line, named in every record")
      ->type_name("NAME");
}

Expected<std::vector<serials::SerialField>> ReadSerialFields(const SerialOptions& options) {
  // Checked before any text is parsed, so a --serial without --store is refused even when its text
  // is malformed.
  if (!options.serials.empty() && options.store.empty()) {
    return Error{ErrorKind::Usage, "--serial needs --store: the serial numbers come from a store's pools"};
  }
  std::vector<serials::SerialField> fields;
  for (const std::string& text : options.serials) {
    Expected<serials::SerialField> field = serials::ParseSerialField(text);
    // The first text that fails to parse ends the read with its error; later texts are not looked
    // at.
    if (!field) return field.error();
    fields.push_back(std::move(*field));
  }
  return fields;
}

Expected<SerialSetup> OpenSerialSetup(const SerialOptions& options, std::vector<serials::SerialField> fields,
                                      const FirmwarePackage& package) {
  // The fields are checked against the package even when no store is named; in that case the setup
  // returns with a null store.
  if (const Status fits = serials::CheckFields(fields, package); !fits) return fits.error();
  SerialSetup setup;
  setup.fields = std::move(fields);
  if (options.store.empty()) return setup;
  Expected<std::unique_ptr<store::SerialStore>> opened = store::OpenStore(options.store);
  if (!opened) return StoreError(opened.error());
  // Opening made void every reservation whose process died.
  setup.store = std::move(*opened);
  // A pool check failure goes through StoreError like a failure to open, so it is a log failure
  // unless it is a usage error.
  if (const Status pools = serials::CheckPools(*setup.store, setup.fields); !pools) return StoreError(pools.error());
  return setup;
}

}  // namespace pkgflash::cli
