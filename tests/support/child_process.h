#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pkgflash::test {

struct ChildOutput {
  // >= 0: the child's stderr is this descriptor (a terminal, say) rather
  // than a file.
  int stderr_fd = -1;
  // The child's stdout is a pipe that ReadLine reads rather than a file.
  bool stdout_pipe = false;
};

// A program run in the background, so that a test can play the other side
// of its line meanwhile, signal it and watch its resources. stdin is
// /dev/null; its output is kept in files (see ChildOutput). It starts with
// the default actions for SIGINT and SIGTERM and no signal blocked.
class ChildProcess {
 public:
  // Throws when the program cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const ChildOutput& output = {});
  ~ChildProcess();  // a child still running is killed
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int signal_number) const;
  // Waits at most `limit` for the child to end; true when it has.
  bool Wait(std::chrono::milliseconds limit);
  // Waits for the child to end, however long it takes.
  void Wait();
  // The next line of a piped stdout within `limit`, without its newline.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);

  pid_t pid() const { return pid_; }
  bool ended() const { return ended_; }
  bool exited() const { return exited_; }
  int exit_status() const { return exit_status_; }  // -1 if ended by a signal
  int term_signal() const { return term_signal_; }
  std::string out() const;
  std::string err() const;
  // Resident memory now, in KiB; 0 once the child has ended.
  long ResidentKib() const;
  // The highest resident memory seen while waiting (sampled as it waits), KiB.
  long peak_resident_kib() const { return peak_resident_kib_; }
  std::chrono::microseconds cpu_time() const { return cpu_time_; }  // user + system, once ended

 private:
  // One look at the child; true once it has ended.
  bool Reap(bool block);

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string stdout_buffered_;
  bool ended_ = false;
  bool exited_ = false;
  int exit_status_ = -1;
  int term_signal_ = 0;
  long peak_resident_kib_ = 0;
  std::chrono::microseconds cpu_time_{0};
};

struct ProcessResult {
  int exit_status = -1;  // -1 if the process did not exit normally or in time
  bool timed_out = false;  // then it was killed
  std::string out;
  std::string err;
};

// Runs `program` to its end, or for at most `limit` (then it is killed).
ProcessResult Run(const std::string& program, const std::vector<std::string>& arguments,
                  std::chrono::milliseconds limit = std::chrono::milliseconds::max());

}  // namespace pkgflash::test
