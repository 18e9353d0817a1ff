/*
 * Replaces the nothrow array new so a test can make exactly one request size fail with null.
 */
#include "tests/package/failing_allocation.h"

#include <atomic>
#include <new>

namespace {
// The largest size_t stands for disarmed.
constexpr std::size_t kNotArmed = static_cast<std::size_t>(-1);
std::atomic<std::size_t> failing_size{kNotArmed};
}  // namespace

namespace pkgflash::test {
void FailArrayNewOfSize(std::size_t size) { failing_size = size; }
void StopFailingArrayNew() { failing_size = kNotArmed; }
}  // namespace pkgflash::test

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (size == failing_size.load()) return nullptr;
  try {
    // Other sizes go to the throwing array new, and any exception it throws becomes null, as
    // nothrow new requires.
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}
