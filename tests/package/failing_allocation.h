#pragma once

#include <cstddef>

namespace pkgflash::test {

// The test binary replaces the nothrow array new; while armed, a request of
// exactly `size` bytes fails (returns null) as if the heap were exhausted.
void FailArrayNewOfSize(std::size_t size);
void StopFailingArrayNew();

}  // namespace pkgflash::test
