#include "tests/avr/avr_sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "sim/avr/firmware_image.h"

extern char** environ;

namespace pkgflash::tests::avr {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

bool Child::Spawn(const std::vector<std::string>& argv, std::string& error, bool capture_stdout) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (capture_stdout) {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      error = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  }
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (capture_stdout) {
    close(pipe_fds[1]);
    stdout_fd_ = pipe_fds[0];
  }
  if (rc != 0) {
    pid_ = -1;
    error = argv[0] + ": " + std::strerror(rc);
    return false;
  }
  return true;
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    const auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(stdout_fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

void Child::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

int RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  Child child;
  std::string error;
  if (!child.Spawn(argv, error)) return -1;
  auto status = child.Wait(limit);
  return status ? *status : -1;
}

PartInfo Part(const std::string& mcu) {
  if (mcu == "atmega1284p") return {mcu, 0x1F000, 256};
  return {mcu, 0x7800, 128};
}

std::string FirmwarePath(const std::string& mcu, unsigned baud) {
  return std::string(PKGFLASH_AVR_FIRMWARE_DIR) + "/boot-" + mcu + "-" + std::to_string(baud) +
         ".elf";
}

AvrSim::AvrSim() {
  char pattern[] = "/tmp/pkgflash-avr-XXXXXX";
  if (mkdtemp(pattern) != nullptr) dir_ = pattern;
}

AvrSim::~AvrSim() {
  if (child_.running()) {
    child_.Signal(SIGTERM);
    child_.Wait(std::chrono::seconds(5));
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool AvrSim::Start(const std::string& mcu, unsigned baud, const std::vector<std::string>& cores,
                   std::string& error, const std::vector<std::string>& extra) {
  firmware_ = FirmwarePath(mcu, baud);
  // Real-time scheduling, where granted, keeps the simulation in step with
  // the wall clock while other jobs load the machine.
  std::vector<std::string> argv{PKGFLASH_AVRSIM, "--realtime", "--firmware", firmware_,
                                "--mcu", mcu, "--dump-dir", dir_ + "/flash",
                                "--report", dir_ + "/report.json"};
  for (const auto& core : cores) {
    argv.push_back("--core");
    argv.push_back(core);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!child_.Spawn(argv, error, true)) return false;
  auto line = child_.ReadLine(std::chrono::seconds(10));
  if (!line) {
    error = "pkgflash-avrsim did not name its line";
    return false;
  }
  port_ = *line;
  return true;
}

void AvrSim::Reset() {
  child_.Signal(SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool AvrSim::Stop(std::string& error) {
  child_.Signal(SIGTERM);
  auto status = child_.Wait(std::chrono::seconds(10));
  if (!status || *status != 0) {
    error = "pkgflash-avrsim did not end cleanly";
    return false;
  }
  std::ifstream in(dir_ + "/report.json");
  report_ = nlohmann::json::parse(in, nullptr, false);
  if (report_.is_discarded()) {
    error = "no report";
    return false;
  }
  return true;
}

Bytes AvrSim::Flash(const std::string& core) const {
  std::ifstream in(dir_ + "/flash/" + IdHex(core) + ".bin", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const nlohmann::json& AvrSim::CoreReport(const std::string& core) const {
  static const nlohmann::json kNone;
  for (const auto& c : report_["controllers"])
    if (c["id"] == IdHex(core)) return c;
  return kNone;
}

Bytes AvrSim::BootSection(const std::string& core) const {
  std::string error;
  auto image = sim::avr::ReadFirmwareImage(firmware_, error);
  if (!image || !image->target_id_address) return {};
  Bytes bytes = image->bytes;
  const Id id = IdOf(core);
  std::copy(id.begin(), id.end(), bytes.begin() + (*image->target_id_address - image->base));
  return bytes;
}

std::string IdHex(const std::string& core) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : IdOf(core)) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return hex;
}

Bytes RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random() & 0xFF);
  return bytes;
}

Bytes IdleApplication(std::size_t count, unsigned seed) {
  Bytes bytes = RandomBytes(count, seed);
  bytes[0] = 0xFF;  // rjmp . (0xCFFF, little-endian)
  bytes[1] = 0xCF;
  return bytes;
}

}  // namespace pkgflash::tests::avr
