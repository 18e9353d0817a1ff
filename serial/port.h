#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "error/error.h"

namespace pkgflash::serial {

// Every read asks for this many bytes into the caller's buffer.
inline constexpr std::size_t kReadSize = 1024;

// What kind of failure an open met, for a hint the user can act on.
enum class OpenFailure {
  None,
  NoSuchDevice,      // nothing at that name
  PermissionDenied,  // the device exists and the user may not open it
  Busy,              // another program holds the port
  Other,
};

struct OpenResult {
  OpenResult() = default;
  OpenResult(bool succeeded, int failed_stage, std::string why, OpenFailure kind = OpenFailure::Other,
             int error = 0, std::string device_path = {})
      : ok(succeeded),
        stage(failed_stage),
        reason(std::move(why)),
        failure(succeeded ? OpenFailure::None : kind),
        system_error(error),
        path(std::move(device_path)) {}

  bool ok = false;
  int stage = 0;       // 0..4, the step that failed; meaningful only when !ok
  std::string reason;  // the platform's own words for the failure, for logs and the command line
  OpenFailure failure = OpenFailure::None;
  int system_error = 0;  // errno, or GetLastError() on Windows; 0 when none applies
  std::string path;      // the device path that was opened
};

// A failed open in the vocabulary of every other failure: a Port error whose
// message is the system's reason (it names the device) and whose hint is empty
// (the front end knows the machine's groups and ports).
Error OpenError(const OpenResult& opened);

// What a read or a write did. `lost` means the port itself has gone: the line
// hung up, the adapter was unplugged, or the system reported an I/O error. It
// is never set for a read that merely found nothing; `reason` then holds the
// system's own words (e.g. "read /dev/ttyUSB0: Input/output error").
struct IoResult {
  std::size_t count = 0;  // bytes read or written
  bool lost = false;
  std::string reason;
};

// A byte pipe to the bootloader; knows nothing of packets or frames.
// SerialLink is the real one; tests put a peer that plays the device behind it.
class Port {
 public:
  virtual ~Port() = default;
  // Opens and configures the port; on failure no port is left open.
  virtual OpenResult OpenPort(const std::string& port_name, const std::string& baud_text) = 0;
  // Writes all `count` bytes in order into the system's queue for the line;
  // always returns (gives up on a stalled line, and reports a lost port). It
  // does not wait for the line to carry them: a slow line must not hold the
  // other ports of a loop. QueuedTime says how long they still take.
  virtual IoResult WriteAll(const std::uint8_t* bytes, std::uint16_t count) = 0;
  // How long the line still takes for what was written and has not left yet
  // (the system's queue, at the port's rate); 0 when all has gone, and where
  // the system cannot tell (then a write returns once its bytes are out).
  virtual std::chrono::microseconds QueuedTime() const { return std::chrono::microseconds(0); }
  // Places what has arrived, at most kReadSize bytes, at the start of `buffer`.
  // Never waits longer than 100 ms; a count of 0 at once when nothing has
  // arrived, and `lost` when the port has gone.
  virtual IoResult ReadAvailable(std::uint8_t* buffer) = 0;
  // Waits until bytes can be read or `limit` has passed; true when bytes wait
  // or the port has gone (the read then says which).
  virtual bool WaitReadable(std::chrono::milliseconds limit) = 0;
  virtual void ClosePort() = 0;
  virtual bool IsOpen() const = 0;
  // What a loop over several ports waits on: on POSIX the open descriptor to
  // poll for input; -1 when there is none to wait on (closed, or a port that
  // can only be asked with WaitReadable).
  virtual int ReadinessDescriptor() const { return -1; }
};

// The device a port name stands for, as a key two names for one device share:
// on POSIX the device number of a character device (else the file's device
// and inode), on Windows the COM name in upper case without its \\.\ prefix.
// Empty when the name leads to nothing (the open will say why).
std::string DeviceIdentity(const std::string& port_name);

// Waits until one of `ports` has bytes to read (or has gone) or `limit` has
// passed, and sets `ready[i]` for each port that has. Ports without a
// descriptor are asked with WaitReadable(0) once the wait is over. On Windows,
// whose port calls cannot be waited on together, it looks every millisecond.
void WaitAnyReadable(const std::vector<Port*>& ports, std::chrono::milliseconds limit,
                     std::vector<bool>& ready);

// The decimal value of a baud-rate text: leading white space, an optional sign,
// digits up to the first non-digit; no digits give 0.
long ParseBaudText(const std::string& baud_text);

// Every line rate a front end offers, in rising order. The window's speed
// lists show those marked `in_speed_list` (1200 to 115200); the command line
// and the station accept them all, with the higher rates USB adapters
// commonly run, and 250000, 500000 and 1000000, which a 16 MHz AVR's UART
// divides exactly.
struct LineRate {
  long baud;
  bool in_speed_list;
};
inline constexpr LineRate kLineRates[] = {
    {1200, true},  {2400, true},   {4800, true},   {9600, true},    {19200, true},   {38400, true},
    {57600, true}, {115200, true}, {230400, false}, {250000, false}, {460800, false}, {500000, false},
    {921600, false}, {1000000, false},
};

}  // namespace pkgflash::serial
