#pragma once

#include <memory>
#include <string>
#include <vector>

#include "error/error.h"
#include "package/firmware_package.h"
#include "serials/serial_field.h"
#include "store/serial_store.h"

namespace pkgflash::app {

// The store of serial numbers and the fields of the images, as both windows
// take them from --store and --serial. Each refusal's notice is the windows'
// text; its message is the system's words.

// The --serial values read into fields.
Expected<std::vector<serials::SerialField>> ReadWindowSerialFields(const std::vector<std::string>& texts);

// Whether `package` can take every field (checked before any run).
Status CheckWindowSerialFields(const std::vector<serials::SerialField>& fields, const FirmwarePackage& package);

// Opens the store at `uri`, makes void the reservations of processes that
// are gone, and checks its pools against `fields`.
Expected<std::unique_ptr<store::SerialStore>> OpenWindowSerialStore(const std::string& uri,
                                                                    const std::vector<serials::SerialField>& fields);

// A product's serials that could not be reserved: nothing may be sent.
Error ReservationRefusal(Error error);

}  // namespace pkgflash::app
