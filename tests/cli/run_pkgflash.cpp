/*
 * Runs the pkgflash executable built for the tests with the given arguments and collects what it
 * printed. The child reads /dev/null and writes stdout and stderr into two files in a fresh
 * temporary directory, which are read after waitpid returns and then removed with the directory.
 * Failures while setting up, spawning or waiting throw std::runtime_error, and a child that did
 * not exit normally, such as one killed by a signal, gets exit status -1.
 */
#include "tests/cli/run_pkgflash.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace pkgflash::test {
namespace {

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Check(int status, const char* what) {
  if (status != 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(status));
}

}  // namespace

ProcessResult RunPkgflash(const std::vector<std::string>& arguments) {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array, not a
  // string literal.
  char dir_template[] = "/tmp/pkgflash-run-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir = dir_template;
  const std::string out_path = (dir / "out").string();
  const std::string err_path = (dir / "err").string();

  std::vector<std::string> argv_strings = {PKGFLASH_EXECUTABLE};
  argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into argv_strings, which must stay alive and unchanged until posix_spawn returns.
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  Check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  Check(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), "addopen stdin");
  Check(posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
        "addopen stdout");
  Check(posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
        "addopen stderr");
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno; the actions are destroyed before
  // Check, so they are freed even when it throws.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Check(spawned, "posix_spawn");

  int status = 0;
  // Retries when a signal interrupts the wait; any other error throws.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  ProcessResult result;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = Slurp(out_path);
  result.err = Slurp(err_path);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return result;
}

}  // namespace pkgflash::test
