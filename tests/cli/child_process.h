#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace pkgflash::test {

// A `pkgflash` run in the background, with its output kept in files, so a
// test can watch the other side of the line meanwhile and signal it.
class ChildProcess {
 public:
  // Starts the built `pkgflash` with `arguments`; stdin is /dev/null. With
  // `stderr_fd` >= 0 the child's stderr is that descriptor (a terminal, say).
  explicit ChildProcess(const std::vector<std::string>& arguments, int stderr_fd = -1);
  ~ChildProcess();  // a child still running is killed
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int signal_number) const;
  // Waits at most `limit` for the child to end; true when it has.
  bool Wait(std::chrono::milliseconds limit);
  // Waits for the child to end, however long it takes.
  void Wait();

  bool exited() const { return exited_; }
  int exit_status() const { return exit_status_; }  // -1 if ended by a signal
  int term_signal() const { return term_signal_; }
  std::string out() const;
  std::string err() const;

 private:
  void Ended(int status);

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ended_ = false;
  bool exited_ = false;
  int exit_status_ = -1;
  int term_signal_ = 0;
};

struct ProcessResult {
  int exit_status = -1;  // -1 if the process did not exit normally
  std::string out;
  std::string err;
};

// Runs the built `pkgflash` with `arguments`, no standard input, and waits for it.
ProcessResult RunPkgflash(const std::vector<std::string>& arguments);

}  // namespace pkgflash::test
