/*
 * Ties serial-number pools to the runs of one port. CheckPools is meant to run once before any
 * port is used. ProductSerials::Reserve takes one value per pool for the next product and stages
 * those values into its images. When that product's run ends, OnRunEvent either hands its
 * reservations back or voids them. Each reservation is handled at most once, because the first
 * run-end event empties the list.
 */
#include "serials/product_serials.h"

#include <utility>
#include <variant>

namespace pkgflash::serials {

Status CheckPools(store::SerialStore& store, const std::vector<SerialField>& fields) {
  for (const std::string& pool : PoolsOf(fields)) {
    const Expected<std::vector<store::PoolCounts>> counts = store.Pools(pool);
    if (!counts) return counts.error();
    // An empty count list is taken to mean the store has no such pool.
    if (counts->empty()) {
      return Error{ErrorKind::Usage, "the store has no pool \"" + pool +
                                         "\" (make it with pkgflash serials create --pool " + pool + ")"};
    }
    // The pool's largest value is the one that may not fit.
    if (const Status fits = CheckValueFits(fields, pool, counts->front().last); !fits) {
      Error error = fits.error();
      // For example, pool "mac" reaching 4096 gives: pool "mac" reaches 4096: followed by the
      // field's own message.
      error.message = "pool \"" + pool + "\" reaches " + std::to_string(counts->front().last) + ": " + error.message;
      return error;
    }
  }
  return {};
}

ProductSerials::ProductSerials(store::SerialStore& store, const FirmwarePackage& package,
                               std::vector<SerialField> fields, store::Holder holder)
    : store_(store), package_(package), fields_(std::move(fields)), holder_(std::move(holder)) {}

Expected<run::ProductImages> ProductSerials::Reserve() {
  // Cleared first, so that a refused reservation leaves no earlier product's values held.
  reservations_.clear();
  held_.clear();
  Expected<std::vector<store::Reservation>> reserved = store_.Reserve(PoolsOf(fields_), holder_);
  if (!reserved) return reserved.error();
  run::ImageSerials values;
  for (const store::Reservation& reservation : *reserved) {
    if (const Status fits = CheckValueFits(fields_, reservation.pool, reservation.value); !fits) {
      // Nothing was sent: the values go back for a field they fit.
      (void)store_.Release(*reserved);
      Error error = fits.error();
      error.message += "; nothing was sent";
      return error;
    }
    values[reservation.pool] = reservation.value;
  }
  // Stored only after every value has fit its field.
  reservations_ = std::move(*reserved);
  held_ = values;
  return StageSerials(package_, fields_, values);
}

bool ProductSerials::CheckSent(const run::RunEnded& ended, std::int32_t entry) {
  if (ended.entry < 0) return false;  // no entry had begun
  // With a field at entry 2: a run ended in entry 3 had passed it, so true. A run ended in entry 2
  // counts only while checking the image with at least one send.
  if (ended.entry > entry) return true;
  return ended.entry == entry && ended.phase == run::CheckingImage && ended.sends > 0;
}

void ProductSerials::OnRunEvent(const run::RunEvent& event) {
  const auto* ended = std::get_if<run::RunEnded>(&event);
  if (ended == nullptr || reservations_.empty()) return;
  // Moving the list out means a second end event for this product finds nothing to do.
  std::vector<store::Reservation> reservations = std::move(reservations_);
  reservations_.clear();
  // Completed: the store made them used with the "programmed" record.
  if (ended->outcome == run::RunEnd::Completed) return;
  std::vector<store::Reservation> back;
  std::vector<store::Reservation> spoilt;
  for (const store::Reservation& reservation : reservations) {
    bool may_hold = false;
    for (const SerialField& field : fields_) {
      // Any one field of the pool whose image check was sent is enough to void that value.
      if (field.pool == reservation.pool && CheckSent(*ended, field.entry)) may_hold = true;
    }
    (may_hold ? spoilt : back).push_back(reservation);
  }
  if (!back.empty()) {
    // Only the latest refusal is kept; a void refusal below overwrites a release refusal here.
    if (const Status released = store_.Release(back); !released) failure_ = released.error();
  }
  if (!spoilt.empty()) {
    if (const Status voided = store_.Void(spoilt); !voided) failure_ = voided.error();
  }
}

}  // namespace pkgflash::serials
