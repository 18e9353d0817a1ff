/*
 * Turns the --serial texts and the --store URI into parsed fields and an opened store, and wraps
 * each failure as an Error whose notice holds the window's text and whose message keeps the
 * underlying reason. The window reads the fields first, opens the store with them, and checks them
 * against each loaded package.
 */
#include "app/serial_store_setup.h"

#include <utility>

#include "serials/product_serials.h"

namespace pkgflash::app {
namespace {

// The notice is what the window's box shows first; for kinds other than Untrusted and Package, the
// message follows on the next line.
Error Refusal(ErrorKind kind, std::string notice, std::string message, std::string context = {}) {
  Error error(kind, std::move(message), std::move(context));
  error.notice = std::move(notice);
  return error;
}

}  // namespace

Expected<std::vector<serials::SerialField>> ReadWindowSerialFields(const std::vector<std::string>& texts) {
  std::vector<serials::SerialField> fields;
  for (const std::string& text : texts) {
    Expected<serials::SerialField> field = serials::ParseSerialField(text);
    // Stops at the first text that does not parse, so later texts are not read.
    if (!field) return Refusal(ErrorKind::Usage, "Неверное поле серийного номера " + text + " !", field.error().message);
    fields.push_back(std::move(*field));
  }
  return fields;
}

Status CheckWindowSerialFields(const std::vector<serials::SerialField>& fields, const FirmwarePackage& package) {
  // With no fields there is nothing to check, so any package fits.
  if (fields.empty()) return {};
  if (const Status fits = serials::CheckFields(fields, package); !fits) {
    return Refusal(ErrorKind::Usage, "Поле серийного номера не подходит к пакету !", fits.error().message);
  }
  return {};
}

Expected<std::unique_ptr<store::SerialStore>> OpenWindowSerialStore(const std::string& uri,
                                                                    const std::vector<serials::SerialField>& fields) {
  Expected<std::unique_ptr<store::SerialStore>> opened = store::OpenStore(uri);
  if (!opened) return Refusal(ErrorKind::Log, "Невозможно открыть базу серийных номеров !", opened.error().message, uri);
  // Opening made void every reservation whose process died.
  if (const Status pools = serials::CheckPools(**opened, fields); !pools) {
    // A Usage failure keeps its kind; any other pool failure is reported as Log.
    return Refusal(pools.error().kind == ErrorKind::Usage ? ErrorKind::Usage : ErrorKind::Log,
                   "Пул серийных номеров не подходит !", pools.error().message, uri);
  }
  return std::move(*opened);
}

Error ReservationRefusal(Error error) {
  // The notice follows the kind: Usage stays Usage, and every other kind becomes Log.
  error.notice = error.kind == ErrorKind::Usage ? "Пул серийных номеров не подходит !" : "База серийных номеров недоступна !";
  if (error.kind != ErrorKind::Usage) error.kind = ErrorKind::Log;
  return error;
}

}  // namespace pkgflash::app
