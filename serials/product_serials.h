#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "package/firmware_package.h"
#include "run/run_events.h"
#include "run/staged_image.h"
#include "serials/serial_field.h"
#include "store/serial_store.h"

namespace pkgflash::serials {

// Whether the store can serve the fields: every pool they name exists, and
// every value of it fits every field of that pool. Asked once the store is
// open, before any port is touched; a missing pool or a range too wide for
// its format is a usage error, a store that cannot answer is the store's.
Status CheckPools(store::SerialStore& store, const std::vector<SerialField>& fields);

// The serial numbers of the products of one port, one product after
// another: reserved before its run starts, staged into its images, and, when
// its run ends without its product programmed, given back to the pool or
// made void. A programmed product's serials are made used by the store
// itself, in the transaction of its "programmed" record.
//
// Observes the port's run after its record (the session's observers come
// after the record), so that the record's transaction is behind it.
class ProductSerials final : public run::RunObserver {
 public:
  // `store` and `package` outlive it; `fields` passed CheckFields.
  ProductSerials(store::SerialStore& store, const FirmwarePackage& package, std::vector<SerialField> fields,
                 store::Holder holder);

  // Reserves the next product's serials (one committed transaction) and
  // returns its images. Refused when the store cannot reserve (its own
  // words) or a value does not fit its field (given back first): nothing
  // may be sent then.
  Expected<run::ProductImages> Reserve();

  // On the end of a run that did not complete: its serials go back to the
  // pool when no image check of an entry holding them was sent (the product
  // cannot hold them as valid), else they are void.
  void OnRunEvent(const run::RunEvent& event) override;

  // The values of the product reserved last (empty: none held now).
  const run::ImageSerials& held() const { return held_; }
  // The last release or void that the store refused: those serials stay
  // reserved, and become void once this process is gone.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  // Whether entry `entry`'s image check had been sent when the run ended so.
  static bool CheckSent(const run::RunEnded& ended, std::int32_t entry);

  store::SerialStore& store_;
  const FirmwarePackage& package_;
  std::vector<SerialField> fields_;
  store::Holder holder_;
  std::vector<store::Reservation> reservations_;  // of the current product
  run::ImageSerials held_;
  std::optional<Error> failure_;
};

}  // namespace pkgflash::serials
