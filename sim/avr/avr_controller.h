#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "sim/avr/firmware_image.h"
#include "sim/target_id.h"

struct avr_t;
struct avr_io_t;
struct avr_uart_t;
struct avr_flash_t;

namespace pkgflash::sim::avr {

// What a controller did that the real part would not allow, or that a test
// wants to know; printed at exit.
struct ControllerCounters {
  std::uint64_t spm_while_busy = 0;     // a self-programming step before the last ended
  std::uint64_t spm_outside_boot = 0;   // SPM executed by the application (ignored)
  std::uint64_t boot_section_writes = 0;  // page erase or write aimed at the boot section
  std::uint64_t page_operations = 0;    // page erases and writes
  std::uint64_t receive_overruns = 0;   // a byte arrived with two still unread
  std::uint64_t baud_mismatches = 0;    // bytes lost to a line speed the UART was not set to
  std::uint64_t crashes = 0;            // simavr stopped the core: an instruction it cannot run
  std::vector<std::uint32_t> crash_addresses;  // byte address of each instruction (the first few)
  std::uint64_t resets = 0;
  std::uint64_t application_starts = 0;  // times the bootloader handed over to the application
  std::optional<double> application_started_s;  // first time the application section ran
};

struct ControllerSettings {
  std::string mcu = "atmega328p";
  std::uint32_t frequency = 16000000;
  double page_time_us = 4500.0;  // one page erase or one page write
  // Pages (by any address within) whose cells no longer take a write: they
  // read erased after it, as a worn-out page does.
  std::vector<std::uint32_t> worn_pages;
  TargetId id{};
};

// One simulated AVR running the bootloader, and what simavr 1.6 leaves out of
// the part: the fuses that start it at the boot section, the time a page erase
// or write keeps the flash busy, a UART that takes 10 bit times per character
// and keeps UDRE read-only, and a stop on an instruction it cannot run, which
// on the part runs on into the bootloader.
class AvrController {
 public:
  // Called with each byte the firmware transmits, at the cycle it did.
  using OutputHandler = std::function<void(std::uint8_t byte, std::uint64_t cycle)>;

  AvrController(ControllerSettings settings, OutputHandler on_output);
  ~AvrController();
  AvrController(const AvrController&) = delete;
  AvrController& operator=(const AvrController&) = delete;

  // Creates the core and loads `firmware` with this controller's id written
  // over the firmware's own.
  bool Load(const FirmwareImage& firmware, std::string& error);

  // Runs until the core's clock has reached `cycle`.
  void RunUntil(std::uint64_t cycle);
  // As a reset pin would: the core starts again at the bootloader; flash and
  // EEPROM keep what they hold, and bytes not yet received are lost.
  void Reset();
  // The byte's start bit begins on the line at `cycle`; the UART has it one
  // character time later, as the part does.
  void Receive(std::uint8_t byte, std::uint64_t cycle);

  std::uint64_t cycle() const;
  std::uint32_t frequency() const { return settings_.frequency; }
  // The line speed the firmware set its UART's receiver or transmitter to;
  // 0 while that is off.
  double receive_baud() const;
  double transmit_baud() const;
  const TargetId& id() const { return settings_.id; }
  std::vector<std::uint8_t> Flash() const;
  std::uint32_t boot_start() const { return boot_start_; }
  const ControllerCounters& counters() const { return counters_; }
  void CountBaudMismatch() { ++counters_.baud_mismatches; }
  // simavr's log says it met an opcode it does not know.
  void NoteInvalidOpcode();

 private:
  friend struct ControllerHooks;

  void DeliverDue();
  void KeepUartAtTenBits();
  void PollWithoutSleeping();
  void NoteWhereItRuns();
  void NoteCrash();
  void NoteFault(const char* then);

  ControllerSettings settings_;
  OutputHandler on_output_;
  ::avr_t* avr_ = nullptr;
  ::avr_uart_t* uart_ = nullptr;
  ::avr_flash_t* flash_ = nullptr;
  int (*flash_ioctl_)(::avr_io_t*, std::uint32_t, void*) = nullptr;
  // simavr's own handlers of UCSRnA and UCSRnB, which ours wrap.
  std::pair<void (*)(::avr_t*, std::uint16_t, std::uint8_t, void*), void*> uart_control_writes_[2];
  std::uint32_t boot_start_ = 0;
  std::uint64_t flash_busy_until_ = 0;  // cycle at which the page operation ends
  bool rww_busy_ = false;               // application section unreadable until re-enabled
  bool shown_spm_busy_ = false;         // SPMEN / RWWSB put into the register by a read
  bool shown_rww_busy_ = false;
  std::deque<std::pair<std::uint64_t, std::uint8_t>> incoming_;
  bool delivery_armed_ = false;
  bool in_application_ = false;
  std::uint32_t instruction_address_ = 0;  // of the instruction being run
  ControllerCounters counters_;
};

}  // namespace pkgflash::sim::avr
