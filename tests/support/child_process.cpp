#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "tests/support/process_resources.h"

extern char** environ;

namespace pkgflash::test {
namespace {

void Check(int status, const char* what) {
  if (status != 0) throw std::system_error(status, std::generic_category(), what);
}

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::chrono::microseconds Micros(const timeval& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
}

// The spawn's file actions, released however the spawn goes.
struct FileActions {
  FileActions() { Check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init"); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  posix_spawn_file_actions_t actions;
};

struct Attributes {
  Attributes() { Check(posix_spawnattr_init(&attributes), "posix_spawnattr_init"); }
  ~Attributes() { posix_spawnattr_destroy(&attributes); }
  posix_spawnattr_t attributes;
};

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const ChildOutput& output) {
  char dir_template[] = "/tmp/pkgflash-child-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  dir_ = dir_template;
  const std::string out_path = (dir_ / "out").string();
  const std::string err_path = (dir_ / "err").string();

  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  FileActions files;
  Check(posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0), "addopen stdin");
  int pipe_fds[2] = {-1, -1};
  if (output.stdout_pipe) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    stdout_fd_ = pipe_fds[0];
    Check(posix_spawn_file_actions_adddup2(&files.actions, pipe_fds[1], STDOUT_FILENO), "adddup2 stdout");
  } else {
    Check(posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, out_path.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600),
          "addopen stdout");
  }
  if (output.stderr_fd >= 0) {
    Check(posix_spawn_file_actions_adddup2(&files.actions, output.stderr_fd, STDERR_FILENO), "adddup2 stderr");
  } else {
    Check(posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, err_path.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600),
          "addopen stderr");
  }
  // The child starts with the default actions for the signals the tests send.
  Attributes spawn;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  Check(posix_spawnattr_setsigdefault(&spawn.attributes, &defaults), "setsigdefault");
  sigset_t none;
  sigemptyset(&none);
  Check(posix_spawnattr_setsigmask(&spawn.attributes, &none), "setsigmask");
  Check(posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK), "setflags");
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &files.actions, &spawn.attributes, argv.data(), environ);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (spawned != 0) {
    pid_ = -1;
    ended_ = true;
    throw std::system_error(spawned, std::generic_category(), "posix_spawn " + program);
  }
}

ChildProcess::~ChildProcess() {
  if (!ended_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    try {
      Wait();
    } catch (const std::system_error&) {
    }
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void ChildProcess::Signal(int signal_number) const {
  if (!ended_ && ::kill(pid_, signal_number) != 0) throw std::system_error(errno, std::generic_category(), "kill");
}

bool ChildProcess::Reap(bool block) {
  if (ended_) return true;
  // wait4's ru_maxrss cannot serve: Linux counts in it the memory the child
  // shared with this process before its exec. The child's own high-water
  // mark is read while it lives.
  peak_resident_kib_ = std::max(peak_resident_kib_, PeakResidentKibOf(pid_));
  int status = 0;
  rusage usage{};
  pid_t done;
  while ((done = ::wait4(pid_, &status, block ? 0 : WNOHANG, &usage)) < 0 && errno == EINTR) {
  }
  if (done < 0) throw std::system_error(errno, std::generic_category(), "wait4");
  if (done != pid_) return false;
  ended_ = true;
  exited_ = WIFEXITED(status);
  exit_status_ = exited_ ? WEXITSTATUS(status) : -1;
  term_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  cpu_time_ = Micros(usage.ru_utime) + Micros(usage.ru_stime);
  return true;
}

bool ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void ChildProcess::Wait() { Reap(true); }

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto newline = stdout_buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = stdout_buffered_.substr(0, newline);
      stdout_buffered_.erase(0, newline + 1);
      return line;
    }
    if (stdout_fd_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t got = ::read(stdout_fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;  // the child closed its stdout
    stdout_buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string ChildProcess::out() const { return Slurp(dir_ / "out"); }
std::string ChildProcess::err() const { return Slurp(dir_ / "err"); }
long ChildProcess::ResidentKib() const { return ended_ ? 0 : ResidentKibOf(pid_); }

ProcessResult Run(const std::string& program, const std::vector<std::string>& arguments,
                  std::chrono::milliseconds limit) {
  ChildProcess child(program, arguments);
  ProcessResult result;
  if (limit == std::chrono::milliseconds::max()) {
    child.Wait();
  } else if (!child.Wait(limit)) {
    result.timed_out = true;
    child.Signal(SIGKILL);
    child.Wait();
  }
  if (!result.timed_out) result.exit_status = child.exit_status();
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace pkgflash::test
