// SerialLink on the Windows serial communication interface.
//
// OpenPort's stages: 0 CreateFileA, 1 SetupComm, 2 SetCommTimeouts,
// 3 GetCommState, 4 SetCommState; a failure after stage 0 closes the handle
// again, so the next start can open the same port.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "serial/serial_link.h"
#include "serial/win32_text.h"

namespace pkgflash::serial {
namespace {

// Driver queue sizes in bytes, for each direction.
constexpr DWORD kQueueSize = 1024;
// A read ends at the latest this many milliseconds after it began.
constexpr DWORD kReadBoundMs = 100;
// Pause between two looks at the input queue while waiting for bytes.
constexpr DWORD kPollPauseMs = 1;

OpenFailure FailureOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
      return OpenFailure::NoSuchDevice;
    // A COM port that another program has open answers ACCESS_DENIED: with
    // share mode 0 that, not a lack of rights, is what it means.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return OpenFailure::Busy;
    default:
      return OpenFailure::Other;
  }
}

OpenResult Failure(int stage, const std::string& step, DWORD code, const std::string& path) {
  OpenResult result;
  result.ok = false;
  result.stage = stage;
  result.reason = step + ": " + SystemReason(code);
  result.failure = stage == 0 ? FailureOf(code) : OpenFailure::Other;
  result.system_error = static_cast<int>(code);
  result.path = path;
  return result;
}

}  // namespace

struct SerialLink::Handle {
  HANDLE port = INVALID_HANDLE_VALUE;
  std::string name;  // for the reasons given when the port is lost
};

SerialLink::SerialLink() : handle_(std::make_unique<Handle>()) {}

SerialLink::~SerialLink() { ClosePort(); }

OpenResult SerialLink::OpenPort(const std::string& port_name, const std::string& baud_text) {
  // One port at a time: a stray earlier handle would otherwise leak and keep the port busy.
  ClosePort();

  const std::string path = "\\\\.\\" + port_name;
  HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    return Failure(0, path, GetLastError(), path);
  }

  const auto fail_closing = [port, &path](int stage, const char* step) {
    const DWORD code = GetLastError();
    if (!CloseHandle(port)) {
      // Nothing more can be done about a handle that will not close.
    }
    return Failure(stage, step, code, path);
  };

  if (!SetupComm(port, kQueueSize, kQueueSize)) {
    return fail_closing(1, "SetupComm");
  }

  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;  // a gap between bytes does not end a read by itself
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = kReadBoundMs;
  timeouts.WriteTotalTimeoutMultiplier = 0;  // both write fields 0: a write waits until all is accepted
  timeouts.WriteTotalTimeoutConstant = 0;
  if (!SetCommTimeouts(port, &timeouts)) {
    return fail_closing(2, "SetCommTimeouts");
  }

  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  if (!GetCommState(port, &dcb)) {
    return fail_closing(3, "GetCommState");
  }
  // 8N1, raw bytes both ways, no hardware or software flow control, DTR and
  // RTS held inactive; every field not named here keeps what the driver had.
  dcb.BaudRate = static_cast<DWORD>(ParseBaudText(baud_text));
  dcb.fBinary = 1;
  dcb.fParity = 0;
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = 0;
  dcb.fTXContinueOnXoff = 0;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fErrorChar = 0;
  dcb.fNull = 0;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.XonLim = 0;
  dcb.XoffLim = 0;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.XonChar = 0;
  dcb.XoffChar = 0;
  dcb.ErrorChar = 0;
  dcb.EofChar = 0;
  dcb.EvtChar = 0;
  if (!SetCommState(port, &dcb)) {
    return fail_closing(4, "SetCommState");
  }

  handle_->port = port;
  handle_->name = port_name;
  OpenResult result;
  result.ok = true;
  result.path = path;
  return result;
}

namespace {

// A failed ReadFile, WriteFile or ClearCommError on an open port means the
// device has gone (an unplugged USB adapter gives ERROR_ACCESS_DENIED,
// ERROR_BAD_COMMAND, ERROR_DEVICE_NOT_CONNECTED or the like): never "nothing
// arrived".
IoResult Lost(IoResult result, const std::string& call, const std::string& name, DWORD code) {
  result.lost = true;
  result.reason = call + " " + name + ": " + SystemReason(code);
  return result;
}

}  // namespace

IoResult SerialLink::WriteAll(const std::uint8_t* bytes, std::uint16_t count) {
  IoResult result;
  if (!IsOpen() || bytes == nullptr) return result;
  while (result.count < count) {
    const DWORD outstanding = static_cast<DWORD>(count - result.count);
    DWORD written = 0;
    if (!WriteFile(handle_->port, bytes + result.count, outstanding, &written, nullptr)) {
      return Lost(result, "WriteFile", handle_->name, GetLastError());
    }
    // With no write time-out a call returns once the driver has taken the
    // bytes; one that takes nothing would only repeat: the frame counts as
    // sent and the run's resends decide.
    if (written == 0 || written > outstanding) return result;
    result.count += written;
  }
  return result;
}

IoResult SerialLink::ReadAvailable(std::uint8_t* buffer) {
  IoResult result;
  if (!IsOpen() || buffer == nullptr) return result;
  // Ask the driver how much is queued and take only that, so a read returns
  // at once instead of running into its 100 ms bound on every poll.
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(handle_->port, &errors, &status)) {
    return Lost(result, "ClearCommError", handle_->name, GetLastError());
  }
  if (status.cbInQue == 0) return result;
  const DWORD wanted = std::min<DWORD>(status.cbInQue, static_cast<DWORD>(kReadSize));
  DWORD received = 0;
  if (!ReadFile(handle_->port, buffer, wanted, &received, nullptr)) {
    return Lost(result, "ReadFile", handle_->name, GetLastError());
  }
  result.count = std::min(received, wanted);
  return result;
}

bool SerialLink::WaitReadable(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (IsOpen()) {
      DWORD errors = 0;
      COMSTAT status{};
      // A failing ClearCommError: the read that follows reports the loss.
      if (!ClearCommError(handle_->port, &errors, &status) || status.cbInQue > 0) return true;
    }
    if (Clock::now() >= deadline) return false;
    // A port that is closed sleeps out the limit rather than spinning.
    Sleep(kPollPauseMs);
  }
}

void SerialLink::ClosePort() {
  if (!IsOpen()) return;
  if (!CloseHandle(handle_->port)) {
    // A failed close leaves nothing to retry: the handle is given up either way.
  }
  handle_->port = INVALID_HANDLE_VALUE;
}

bool SerialLink::IsOpen() const { return handle_->port != INVALID_HANDLE_VALUE; }

int SerialLink::ReadinessDescriptor() const { return -1; }

// A write here returns once its bytes are on the line: nothing stays queued.
std::chrono::microseconds SerialLink::QueuedTime() const { return std::chrono::microseconds(0); }

std::string DeviceIdentity(const std::string& port_name) {
  std::string name = port_name;
  if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The ports' calls cannot be waited on together here: look at each every
// millisecond (the process runs with a 1 ms scheduler tick).
void WaitAnyReadable(const std::vector<Port*>& ports, std::chrono::milliseconds limit,
                     std::vector<bool>& ready) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  ready.assign(ports.size(), false);
  for (;;) {
    bool any = false;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      ready[i] = ports[i]->WaitReadable(std::chrono::milliseconds(0));
      any = any || ready[i];
    }
    if (any || Clock::now() >= deadline) return;
    Sleep(1);
  }
}

}  // namespace pkgflash::serial
