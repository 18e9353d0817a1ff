/*
 * Starts a program with posix_spawn and watches it until it ends, keeping its stdout and stderr in
 * files of a private temporary folder. Wait polls wait4 without blocking every 20 ms and, while
 * the child lives, raises the peak from its /proc VmHWM. Once wait4 reaps the child, its exit
 * status and user-plus-system CPU time are stored and ResidentKib reports 0. The destructor kills
 * and reaps a child still running, then deletes the folder; the free functions read the same
 * figures for the calling process.
 */
#include "tests/reliability/measured_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

// posix_spawn is given this so the child inherits the test's own environment.
extern char** environ;

namespace pkgflash::test {
namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A "Name:   1234 kB" line of /proc/<pid>/status; 0 when absent.
long StatusKib(const std::string& pid, const std::string& name) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon makes this a whole-name prefix match; stol skips the spaces and stops at " kB", so
    // "VmHWM:   1234 kB" gives 1234. A status file that cannot be opened yields no lines and so 0.
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

std::chrono::microseconds Micros(const timeval& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
}

}  // namespace

MeasuredProcess::MeasuredProcess(const std::string& program, const std::vector<std::string>& arguments) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char dir_template[] = "/tmp/pkgflash-measured-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  dir_ = dir_template;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string out = (dir_ / "out").string();
  const std::string err = (dir_ / "err").string();
  // These opens run in the child before exec, so the files hold its output from the first byte.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into words, which must stay alive until posix_spawn has returned.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // No PATH search, so program must be a path; the result is an error number, not errno.
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "posix_spawn " + program);
}

MeasuredProcess::~MeasuredProcess() {
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    // Reaping after SIGKILL leaves no zombie behind.
    Wait(std::chrono::seconds(10));
  }
  std::error_code ignored;
  // The error_code form keeps the destructor from throwing.
  std::filesystem::remove_all(dir_, ignored);
}

long MeasuredProcess::ResidentKib() const { return ended_ ? 0 : StatusKib(std::to_string(pid_), "VmRSS"); }

bool MeasuredProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    // wait4's ru_maxrss cannot serve: Linux counts in it the memory the child
    // shared with this process before its exec. The child's own high-water
    // mark is read while it lives.
    peak_resident_kib_ = std::max(peak_resident_kib_, StatusKib(std::to_string(pid_), "VmHWM"));
    int status = 0;
    rusage usage{};
    const pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
    if (r == pid_) {
      ended_ = true;
      exited_ = WIFEXITED(status);
      exit_status_ = exited_ ? WEXITSTATUS(status) : -1;
      cpu_time_ = Micros(usage.ru_utime) + Micros(usage.ru_stime);
      break;
    }
    // EINTR only retries the loop.
    if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "wait4");
    // With a zero limit the child is checked once, so Wait(0ms) after a polling loop tells whether
    // it ended.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string MeasuredProcess::out() const { return ReadText(dir_ / "out"); }
std::string MeasuredProcess::err() const { return ReadText(dir_ / "err"); }

std::chrono::microseconds ProcessCpuTime() {
  timespec now{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) {
    throw std::system_error(errno, std::generic_category(), "clock_gettime");
  }
  // Nanoseconds are truncated to whole microseconds.
  return std::chrono::seconds(now.tv_sec) + std::chrono::microseconds(now.tv_nsec / 1000);
}

long OwnResidentKib() { return StatusKib("self", "VmRSS"); }
long OwnPeakResidentKib() { return StatusKib("self", "VmHWM"); }

}  // namespace pkgflash::test
