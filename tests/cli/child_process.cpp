/*
 * Runs the built executable as a child process and collects its outcome: the constructor spawns it
 * with standard input from /dev/null and standard output, and standard error unless a descriptor
 * is given, written to files in a fresh temporary directory. Wait, bounded or blocking, reaps the
 * child with waitpid and records its exit through Ended, once. After that, Signal sends nothing
 * and out() and err() read the files back. The destructor kills and reaps a child that has not
 * ended and removes the directory. RunPkgflash chains these for one blocking run.
 */
#include "tests/cli/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace pkgflash::test {
namespace {

// The posix_spawn family returns an error number instead of setting errno, so any nonzero status
// becomes an exception naming the step and that number.
void Check(int status, const char* what) {
  if (status != 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(status));
}

// Reads the whole file as raw bytes, with no newline translation.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, int stderr_fd) {
  char dir_template[] = "/tmp/pkgflash-child-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array rather
  // than a string literal.
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir_template;
  const std::string out_path = (dir_ / "out").string();
  const std::string err_path = (dir_ / "err").string();

  std::vector<std::string> argv_strings = {PKGFLASH_EXECUTABLE};
  argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into argv_strings, so those strings must stay alive until posix_spawn returns; the
  // trailing nullptr ends the list as exec requires.
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  Check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  Check(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), "addopen stdin");
  Check(posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
        "addopen stdout");
  // With a caller's descriptor, standard error goes there instead, and the err file is never
  // created.
  if (stderr_fd >= 0) {
    Check(posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2), "adddup2 stderr");
  } else {
    Check(posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
          "addopen stderr");
  }
  // The child starts with the default actions for the signals the test sends.
  posix_spawnattr_t attributes;
  Check(posix_spawnattr_init(&attributes), "posix_spawnattr_init");
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // Ignored dispositions and blocked signals would otherwise carry over into the child through
  // exec, and SIGINT or SIGTERM from a test could then have no effect.
  Check(posix_spawnattr_setsigdefault(&attributes, &defaults), "setsigdefault");
  sigset_t none;
  sigemptyset(&none);
  Check(posix_spawnattr_setsigmask(&attributes, &none), "setsigmask");
  // Neither the default set nor the empty mask takes effect unless its flag is set here.
  Check(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK), "setflags");
  // posix_spawn does not search PATH, so argv[0] must be a usable path; the child inherits this
  // process's environment.
  const int spawned = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  // Both objects are destroyed before the spawn status is checked, so a failed spawn does not leak
  // them.
  posix_spawn_file_actions_destroy(&actions);
  Check(spawned, "posix_spawn");
}

ChildProcess::~ChildProcess() {
  // SIGKILL and then a blocking reap leave no running child or zombie behind; the loop retries
  // only when waitpid was interrupted.
  if (!ended_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void ChildProcess::Signal(int signal_number) const {
  if (!ended_ && ::kill(pid_, signal_number) != 0) throw std::runtime_error("kill failed");
}

// Polls with WNOHANG every 5 ms. It returns true once the child is reaped, or at once if it
// already was, and false when the limit passes first; a 1500 ms limit is about 300 polls.
bool ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (done == pid_) {
      Ended(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void ChildProcess::Wait() {
  if (ended_) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  Ended(status);
}

// A child ended by a signal gets exit_status_ -1, and one that exited normally gets term_signal_
// 0.
void ChildProcess::Ended(int status) {
  ended_ = true;
  exited_ = WIFEXITED(status);
  exit_status_ = exited_ ? WEXITSTATUS(status) : -1;
  term_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

std::string ChildProcess::out() const { return Slurp(dir_ / "out"); }
std::string ChildProcess::err() const { return Slurp(dir_ / "err"); }

ProcessResult RunPkgflash(const std::vector<std::string>& arguments) {
  ChildProcess child(arguments);
  child.Wait();
  return {child.exit_status(), child.out(), child.err()};
}

}  // namespace pkgflash::test
