#pragma once

namespace pkgflash::store {

// The version of the tables a store holds (the table store_version): a
// store made by a later version of the tables is refused, not guessed at.
constexpr int kStoreVersion = 1;

}  // namespace pkgflash::store
