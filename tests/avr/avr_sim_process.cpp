/*
 * Runs the pkgflash-avrsim simulator as a child process for the AVR tests and reads back what it
 * leaves behind. The constructor makes a scratch folder. Start launches the simulator with its
 * flash dumps and JSON report pointed into that folder, and takes the first line of its output as
 * the port path. Stop ends the simulator with SIGTERM and loads the report. Flash and CoreReport
 * read those results per core after Stop, keyed by the core's id in hex.
 */
#include "tests/avr/avr_sim_process.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <thread>

#include "sim/avr/firmware_image.h"

namespace pkgflash::tests::avr {

// Any name other than atmega1284p gets the second pair of boot start and page size.
PartInfo Part(const std::string& mcu) {
  if (mcu == "atmega1284p") return {mcu, 0x1F000, 256};
  return {mcu, 0x7800, 128};
}

// For example, atmega328p at 115200 gives <firmware dir>/boot-atmega328p-115200.elf.
std::string FirmwarePath(const std::string& mcu, unsigned baud) {
  return std::string(PKGFLASH_AVR_FIRMWARE_DIR) + "/boot-" + mcu + "-" + std::to_string(baud) +
         ".elf";
}

AvrSim::AvrSim() {
  char pattern[] = "/tmp/pkgflash-avr-XXXXXX";
  // mkdtemp replaces the XXXXXX in place; if it fails, dir_ stays empty and the destructor removes
  // nothing.
  if (mkdtemp(pattern) != nullptr) dir_ = pattern;
}

AvrSim::~AvrSim() {
  // A simulator that is still running is asked to end and given up to five seconds.
  if (child_ && !child_->ended()) {
    child_->Signal(SIGTERM);
    child_->Wait(std::chrono::seconds(5));
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code form keeps remove_all from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

bool AvrSim::Start(const std::string& mcu, unsigned baud, const std::vector<std::string>& cores,
                   std::string& error, const std::vector<std::string>& extra) {
  firmware_ = FirmwarePath(mcu, baud);
  // Real-time scheduling, where granted, keeps the simulation in step with
  // the wall clock while other jobs load the machine.
  std::vector<std::string> arguments{"--realtime", "--firmware", firmware_,
                                     "--mcu", mcu, "--dump-dir", dir_ + "/flash",
                                     "--report", dir_ + "/report.json"};
  // Each core becomes its own --core pair, and the extra options go last.
  for (const auto& core : cores) {
    arguments.push_back("--core");
    arguments.push_back(core);
  }
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  try {
    child_ = std::make_unique<test::ChildProcess>(PKGFLASH_AVRSIM, arguments,
                                                  test::ChildOutput{.stdout_pipe = true});
  } catch (const std::system_error& e) {
    error = e.what();
    return false;
  }
  // The first line the simulator writes is the port path that clients open; ten seconds without
  // one fails the start.
  auto line = child_->ReadLine(std::chrono::seconds(10));
  if (!line) {
    error = "pkgflash-avrsim did not name its line";
    return false;
  }
  port_ = *line;
  return true;
}

void AvrSim::Reset() {
  child_->Signal(SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool AvrSim::Stop(std::string& error) {
  child_->Signal(SIGTERM);
  // Fails on a timeout, a death by signal or a nonzero exit status.
  if (!child_->Wait(std::chrono::seconds(10)) || !child_->exited() || child_->exit_status() != 0) {
    error = "pkgflash-avrsim did not end cleanly";
    return false;
  }
  std::ifstream in(dir_ + "/report.json");
  // With exceptions off, a missing or malformed report yields a discarded value instead of
  // throwing.
  report_ = nlohmann::json::parse(in, nullptr, false);
  if (report_.is_discarded()) {
    error = "no report";
    return false;
  }
  return true;
}

Bytes AvrSim::Flash(const std::string& core) const {
  std::ifstream in(dir_ + "/flash/" + IdHex(core) + ".bin", std::ios::binary);
  // A missing dump gives empty Bytes.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const nlohmann::json& AvrSim::CoreReport(const std::string& core) const {
  // Returned when no controller matches, so the reference outlives the call.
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
  // The core's 16-byte id overwrites the image at its id address, taken as an offset from the
  // image base.
  std::copy(id.begin(), id.end(), bytes.begin() + (*image->target_id_address - image->base));
  return bytes;
}

std::string IdHex(const std::string& core) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Two lowercase digits per id byte, 32 in all; zero padding shows as trailing 00 pairs.
  for (std::uint8_t b : IdOf(core)) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return hex;
}

Bytes RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  // Keeps the low byte of each draw, so the same seed always gives the same bytes.
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random() & 0xFF);
  return bytes;
}

Bytes IdleApplication(std::size_t count, unsigned seed) {
  // count must be at least 2 for the two bytes set below.
  Bytes bytes = RandomBytes(count, seed);
  bytes[0] = 0xFF;  // rjmp . (0xCFFF, little-endian)
  bytes[1] = 0xCF;
  return bytes;
}

}  // namespace pkgflash::tests::avr
