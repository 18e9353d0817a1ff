#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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

// A program run in the background whose resources can be watched while it
// runs (its resident memory) and are known once it has ended (its CPU time,
// from wait4). Its output is kept in files; stdin is /dev/null.
class MeasuredProcess {
 public:
  MeasuredProcess(const std::string& program, const std::vector<std::string>& arguments);
  ~MeasuredProcess();  // a process still running is killed
  MeasuredProcess(const MeasuredProcess&) = delete;
  MeasuredProcess& operator=(const MeasuredProcess&) = delete;

  // Resident memory now, in KiB; 0 once the process has ended.
  long ResidentKib() const;
  // Waits at most `limit` for the end; true when it has ended.
  bool Wait(std::chrono::milliseconds limit);

  bool exited() const { return exited_; }
  int exit_status() const { return exit_status_; }  // -1 if ended by a signal
  std::chrono::microseconds cpu_time() const { return cpu_time_; }  // user + system
  // The highest resident memory seen while waiting (sampled every 20 ms), KiB.
  long peak_resident_kib() const { return peak_resident_kib_; }
  std::string out() const;
  std::string err() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ended_ = false;
  bool exited_ = false;
  int exit_status_ = -1;
  std::chrono::microseconds cpu_time_{0};
  long peak_resident_kib_ = 0;
};

// The CPU time this process has used so far, all threads.
std::chrono::microseconds ProcessCpuTime();
// This process's resident and peak resident memory, in KiB.
long OwnResidentKib();
long OwnPeakResidentKib();

}  // namespace pkgflash::test
