#pragma once

#include <sys/types.h>

#include <chrono>

namespace pkgflash::test {

// Under AddressSanitizer freed memory waits in a quarantine of up to 256 MiB
// before reuse, so resident memory grows with any churn and says nothing about
// leaks; LeakSanitizer checks those there instead.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentMemoryIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kResidentMemoryIsMeaningful = false;
#else
inline constexpr bool kResidentMemoryIsMeaningful = true;
#endif
#else
inline constexpr bool kResidentMemoryIsMeaningful = true;
#endif

// The CPU time this process has used so far, all threads.
std::chrono::microseconds ProcessCpuTime();
// This process's resident and peak resident memory, in KiB.
long OwnResidentKib();
long OwnPeakResidentKib();
// Another process's, in KiB; 0 once it has gone.
long ResidentKibOf(pid_t pid);
long PeakResidentKibOf(pid_t pid);

}  // namespace pkgflash::test
