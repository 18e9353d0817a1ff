#include "sim/avr/avr_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "sim/avr/simavr.h"

namespace pkgflash::sim::avr {

namespace {

// simavr knows a core only by its avr_t; its callbacks find ours through this.
std::unordered_map<const ::avr_t*, AvrController*>& Registry() {
  static std::unordered_map<const ::avr_t*, AvrController*> registry;
  return registry;
}

// simavr logs to stdout; errors go to stderr here, a bounded number of them,
// since an application that crashes over and over would repeat one for ever.
// An opcode it does not know it only logs and steps over; that counts as a
// crash of the controller too.
void Logger(::avr_t* avr, const int level, const char* format, va_list args) {
  static int printed = 0;
  if (level > LOG_ERROR) return;
  char text[512];
  va_list copy;
  va_copy(copy, args);
  std::vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  if (avr != nullptr && std::strstr(text, "Invalid Opcode") != nullptr) {
    auto found = Registry().find(avr);
    if (found != Registry().end()) found->second->NoteInvalidOpcode();
  }
  if (printed >= 20) return;
  ++printed;
  std::fputs("simavr: ", stderr);
  std::fputs(text, stderr);
}

void NoSleep(::avr_t* /*avr*/, avr_cycle_count_t /*how_long*/) {}

constexpr int kBitsPerCharacter = 10;  // start bit, 8 data bits, stop bit
// Every address X, Y, Z or the stack pointer can hold, and a push or pop past it.
constexpr std::size_t kDataSpaceSize = 0x10000 + 4;

}  // namespace

struct ControllerHooks {
  static AvrController* Of(const ::avr_t* avr) { return Registry().at(avr); }

  // Every SPM instruction comes here before simavr carries it out.
  static int FlashIoctl(::avr_io_t* io, std::uint32_t ctl, void* param) {
    AvrController& c = *Of(io->avr);
    ::avr_t* avr = io->avr;
    ::avr_flash_t* f = c.flash_;
    if (ctl != AVR_IOCTL_FLASH_SPM || !avr_regbit_get(avr, f->selfprgen))
      return c.flash_ioctl_(io, ctl, param);
    // On parts with a boot section, SPM works only from there.
    if (avr->pc < c.boot_start_) {
      ++c.counters_.spm_outside_boot;
      avr_regbit_clear(avr, f->selfprgen);
      return 0;
    }
    if (avr->cycle < c.flash_busy_until_) {
      ++c.counters_.spm_while_busy;
      avr_regbit_clear(avr, f->selfprgen);
      return 0;
    }
    // The firmware has just written the register: nothing shown is left in it.
    c.shown_spm_busy_ = false;
    c.shown_rww_busy_ = false;
    const bool erase = avr_regbit_get(avr, f->pgers) != 0;
    const bool write = avr_regbit_get(avr, f->pgwrt) != 0;
    const bool read_enable = (f->flags & AVR_SELFPROG_HAVE_RWW) && avr_regbit_get(avr, f->rwwsre);
    std::uint32_t z = avr->data[R_ZL] | (avr->data[R_ZH] << 8);
    if (avr->rampz) z |= static_cast<std::uint32_t>(avr->data[avr->rampz]) << 16;
    const std::uint32_t page = z & ~static_cast<std::uint32_t>(f->spm_pagesize - 1);
    if (erase || write) {
      if (z >= c.boot_start_) ++c.counters_.boot_section_writes;
      ++c.counters_.page_operations;
      c.flash_busy_until_ = avr->cycle + static_cast<std::uint64_t>(std::llround(
                                             c.settings_.page_time_us * avr->frequency / 1e6));
      c.rww_busy_ = true;
    } else if (read_enable) {
      c.rww_busy_ = false;
    }
    const int result = c.flash_ioctl_(io, ctl, param);
    if (write && page <= avr->flashend) {
      for (std::uint32_t worn : c.settings_.worn_pages) {
        if ((worn & ~static_cast<std::uint32_t>(f->spm_pagesize - 1)) == page)
          std::fill_n(avr->flash + page, f->spm_pagesize, 0xFF);
      }
    }
    return result;
  }

  // The part keeps SPMEN set while a page operation runs, and RWWSB until the
  // application section is enabled again; simavr clears both at once. simavr
  // stores what a read returns, so a bit shown here is taken back once its
  // reason has passed.
  static std::uint8_t ReadSpmControl(::avr_t* avr, avr_io_addr_t addr, void* param) {
    auto& c = *static_cast<AvrController*>(param);
    const ::avr_flash_t* f = c.flash_;
    std::uint8_t value = avr->data[addr];
    auto show = [&value](std::uint8_t mask, bool on, bool& shown) {
      if (on) {
        if (!(value & mask)) shown = true;
        value = static_cast<std::uint8_t>(value | mask);
      } else if (shown) {
        value = static_cast<std::uint8_t>(value & ~mask);
        shown = false;
      }
    };
    show(static_cast<std::uint8_t>(f->selfprgen.mask << f->selfprgen.bit),
         avr->cycle < c.flash_busy_until_, c.shown_spm_busy_);
    if (f->flags & AVR_SELFPROG_HAVE_RWW)
      show(static_cast<std::uint8_t>(f->rwwsb.mask << f->rwwsb.bit), c.rww_busy_, c.shown_rww_busy_);
    return value;
  }

  // UDRE is read-only on the part and says only that the transmit buffer is
  // empty; simavr clears it on writes of UCSRnA and UCSRnB (turning the
  // transmitter off), and with nothing being sent never sets it again, so
  // the bootloader would stay silent for good once an application it started
  // came back to it.
  template <int kRegister>
  static void WriteUartControl(::avr_t* avr, avr_io_addr_t addr, std::uint8_t value, void* param) {
    auto& c = *static_cast<AvrController*>(param);
    const std::uint8_t empty = avr_regbit_get(avr, c.uart_->udrc.raised);
    const auto& original = c.uart_control_writes_[kRegister];
    original.first(avr, addr, value, original.second);
    avr_regbit_setto(avr, c.uart_->udrc.raised, empty);
  }

  static void Output(::avr_irq_t* /*irq*/, std::uint32_t value, void* param) {
    auto& c = *static_cast<AvrController*>(param);
    if (c.on_output_) c.on_output_(static_cast<std::uint8_t>(value), c.avr_->cycle);
  }

  static avr_cycle_count_t Deliver(::avr_t* avr, avr_cycle_count_t /*when*/, void* param) {
    auto& c = *static_cast<AvrController*>(param);
    c.DeliverDue();
    if (c.incoming_.empty()) {
      c.delivery_armed_ = false;
      return 0;
    }
    return std::max<avr_cycle_count_t>(c.incoming_.front().first, avr->cycle + 1);
  }
};

AvrController::AvrController(ControllerSettings settings, OutputHandler on_output)
    : settings_(std::move(settings)), on_output_(std::move(on_output)) {}

AvrController::~AvrController() {
  if (avr_ != nullptr) {
    Registry().erase(avr_);
    avr_terminate(avr_);
  }
}

bool AvrController::Load(const FirmwareImage& firmware, std::string& error) {
  static std::once_flag logger_set;
  std::call_once(logger_set, [] { avr_global_logger_set(Logger); });

  avr_ = avr_make_mcu_by_name(settings_.mcu.c_str());
  if (avr_ == nullptr) {
    error = "simavr knows no part named " + settings_.mcu;
    return false;
  }
  Registry()[avr_] = this;
  if (avr_init(avr_) != 0) {
    error = "simavr could not start the " + settings_.mcu;
    return false;
  }
  // A wild pointer of an application can reach any 16-bit data address, and
  // simavr stores there after saying it lies outside the RAM: give it room.
  void* data = std::realloc(avr_->data, kDataSpaceSize);
  if (data == nullptr) {
    error = "no memory for the data space of the " + settings_.mcu;
    return false;
  }
  avr_->data = static_cast<std::uint8_t*>(data);
  std::memset(avr_->data + avr_->ramend + 1, 0, kDataSpaceSize - avr_->ramend - 1);
  avr_->frequency = settings_.frequency;
  avr_->log = LOG_ERROR;
  avr_->sleep = NoSleep;  // time is paced from outside, never by sleeping here

  const std::uint32_t flash_size = avr_->flashend + 1;
  if (firmware.base == 0 || firmware.base + firmware.bytes.size() > flash_size) {
    error = "the firmware does not lie in the boot section of the " + settings_.mcu;
    return false;
  }
  std::vector<std::uint8_t> code = firmware.bytes;
  if (firmware.target_id_address) {
    const std::uint32_t at = *firmware.target_id_address - firmware.base;
    if (at + settings_.id.size() > code.size()) {
      error = "the firmware's target id lies outside its code";
      return false;
    }
    std::copy(settings_.id.begin(), settings_.id.end(), code.begin() + at);
  }
  avr_loadcode(avr_, code.data(), static_cast<std::uint32_t>(code.size()), firmware.base);
  // No fuses: BOOTRST is taken as programmed.
  boot_start_ = firmware.base;
  avr_->reset_pc = boot_start_;
  avr_->pc = boot_start_;

  for (::avr_io_t* io = avr_->io_port; io != nullptr; io = io->next) {
    if (std::strcmp(io->kind, "uart") == 0 && reinterpret_cast<::avr_uart_t*>(io)->name == '0')
      uart_ = reinterpret_cast<::avr_uart_t*>(io);
    if (std::strcmp(io->kind, "flash") == 0) flash_ = reinterpret_cast<::avr_flash_t*>(io);
  }
  if (uart_ == nullptr || flash_ == nullptr) {
    error = "simavr's " + settings_.mcu + " lacks UART 0 or self-programming";
    return false;
  }
  flash_ioctl_ = flash_->io.ioctl;
  flash_->io.ioctl = &ControllerHooks::FlashIoctl;
  avr_register_io_read(avr_, flash_->r_spm, &ControllerHooks::ReadSpmControl, this);

  const avr_io_addr_t controls[2] = {uart_->r_ucsra, uart_->r_ucsrb};
  const avr_io_write_t wrappers[2] = {&ControllerHooks::WriteUartControl<0>,
                                      &ControllerHooks::WriteUartControl<1>};
  for (int i = 0; i < 2; ++i) {
    auto& write = avr_->io[AVR_DATA_TO_IO(controls[i])].w;
    if (write.c == nullptr) {
      error = "simavr's UART does not handle its control registers";
      return false;
    }
    uart_control_writes_[i] = {write.c, write.param};
    write.c = wrappers[i];
    write.param = this;
  }

  PollWithoutSleeping();
  avr_irq_register_notify(avr_io_getirq(avr_, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                          &ControllerHooks::Output, this);
  return true;
}

// Polling the receiver must not stretch simulated time.
void AvrController::PollWithoutSleeping() {
  std::uint32_t flags = 0;
  avr_ioctl(avr_, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
  flags &= ~static_cast<std::uint32_t>(AVR_UART_FLAG_POLL_SLEEP | AVR_UART_FLAG_STDIO);
  avr_ioctl(avr_, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
}

std::uint64_t AvrController::cycle() const { return avr_->cycle; }

namespace {

std::uint64_t CyclesPerBit(::avr_t* avr, const ::avr_uart_t* uart) {
  const unsigned ubrr = avr_regbit_get(avr, uart->ubrrl) | (avr_regbit_get(avr, uart->ubrrh) << 8);
  const unsigned scale = avr_regbit_get(avr, uart->u2x) ? 8 : 16;
  return static_cast<std::uint64_t>(scale) * (ubrr + 1);
}

}  // namespace

double AvrController::receive_baud() const {
  if (!avr_regbit_get(avr_, uart_->rxen)) return 0.0;
  return static_cast<double>(settings_.frequency) / static_cast<double>(CyclesPerBit(avr_, uart_));
}

double AvrController::transmit_baud() const {
  if (!avr_regbit_get(avr_, uart_->txen)) return 0.0;
  return static_cast<double>(settings_.frequency) / static_cast<double>(CyclesPerBit(avr_, uart_));
}

// simavr counts 11 bit times per character; the line takes 10.
void AvrController::KeepUartAtTenBits() {
  uart_->cycles_per_byte = CyclesPerBit(avr_, uart_) * kBitsPerCharacter;
}

void AvrController::RunUntil(std::uint64_t cycle) {
  KeepUartAtTenBits();
  while (avr_->cycle < cycle) {
    // simavr runs one instruction a call; a crash leaves the PC elsewhere.
    instruction_address_ = avr_->pc;
    const int state = avr_run(avr_);
    NoteWhereItRuns();
    if (state == cpu_Crashed) {
      // The part has no such stop: whatever it runs on reaches the end of
      // the application section, where the bootloader begins.
      NoteCrash();
      avr_->state = cpu_Running;
      avr_->pc = boot_start_;
    } else if (state == cpu_Done) {
      break;  // asleep with interrupts off: the part does nothing more
    }
    KeepUartAtTenBits();
  }
}

void AvrController::NoteWhereItRuns() {
  const bool in_application = avr_->pc < boot_start_;
  if (in_application && !in_application_) {
    ++counters_.application_starts;
    if (!counters_.application_started_s)
      counters_.application_started_s =
          static_cast<double>(avr_->cycle) / static_cast<double>(settings_.frequency);
  }
  in_application_ = in_application;
}

void AvrController::NoteCrash() { NoteFault("the core goes on at its bootloader"); }

void AvrController::NoteInvalidOpcode() { NoteFault("simavr steps over it"); }

void AvrController::NoteFault(const char* then) {
  ++counters_.crashes;
  // An application that crashes over and over is named a few times only.
  constexpr std::size_t kAddressesKept = 16;
  if (counters_.crash_addresses.size() >= kAddressesKept) return;
  counters_.crash_addresses.push_back(instruction_address_);
  std::fprintf(stderr,
               "pkgflash-avrsim: controller %s: an instruction the simulator cannot run, at "
               "0x%05X; %s\n",
               TargetIdHex(settings_.id).c_str(), static_cast<unsigned>(instruction_address_),
               then);
}

void AvrController::Reset() {
  ++counters_.resets;
  avr_cycle_timer_cancel(avr_, &ControllerHooks::Deliver, this);
  incoming_.clear();
  delivery_armed_ = false;
  avr_reset(avr_);
  avr_->pc = boot_start_;
  avr_->frequency = settings_.frequency;
  rww_busy_ = false;
  shown_spm_busy_ = false;
  shown_rww_busy_ = false;
  in_application_ = false;
  PollWithoutSleeping();
  KeepUartAtTenBits();
}

void AvrController::Receive(std::uint8_t byte, std::uint64_t cycle) {
  incoming_.emplace_back(cycle, byte);
  if (!delivery_armed_) {
    delivery_armed_ = true;
    const std::uint64_t now = avr_->cycle;
    avr_cycle_timer_register(avr_, cycle > now ? cycle - now : 1, &ControllerHooks::Deliver, this);
  }
}

void AvrController::DeliverDue() {
  ::avr_irq_t* input = avr_io_getirq(avr_, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
  while (!incoming_.empty() && incoming_.front().first <= avr_->cycle) {
    const std::uint8_t byte = incoming_.front().second;
    incoming_.pop_front();
    // The part holds two received characters; a third start bit with both
    // still unread overruns its receiver.
    const unsigned unread =
        (uart_->input.write + uart_fifo_fifo_size - uart_->input.read) & (uart_fifo_fifo_size - 1);
    if (unread >= 2) ++counters_.receive_overruns;
    avr_raise_irq(input, byte);
  }
}

std::vector<std::uint8_t> AvrController::Flash() const {
  return std::vector<std::uint8_t>(avr_->flash, avr_->flash + avr_->flashend + 1);
}

}  // namespace pkgflash::sim::avr
