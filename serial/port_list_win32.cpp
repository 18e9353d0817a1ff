// The serial ports of a Windows machine: the registry's SERIALCOMM list, which
// every serial driver fills in (device object name -> COM name).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>

#include "serial/port_list.h"
#include "serial/win32_text.h"

namespace pkgflash::serial {
namespace {

// COM2 before COM10.
bool ComOrder(const PortInfo& a, const PortInfo& b) {
  if (a.device.size() != b.device.size()) return a.device.size() < b.device.size();
  return a.device < b.device;
}

}  // namespace

std::vector<PortInfo> ListPorts() {
  std::vector<PortInfo> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return ports;  // no serial driver has registered a port
  }
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD name_length = 256;
    wchar_t data[256];
    DWORD data_size = sizeof data;
    DWORD type = 0;
    const LONG result = RegEnumValueW(key, index, name, &name_length, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data), &data_size);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS || type != REG_SZ) continue;
    std::size_t data_length = data_size / sizeof(wchar_t);
    while (data_length > 0 && data[data_length - 1] == L'\0') --data_length;
    PortInfo port;
    port.device = Utf8FromWide(std::wstring_view(data, data_length));
    port.driver = Utf8FromWide(std::wstring_view(name, name_length));
    if (!port.device.empty()) ports.push_back(std::move(port));
  }
  if (RegCloseKey(key) != ERROR_SUCCESS) {
    // The key was only read; nothing depends on closing it.
  }
  std::sort(ports.begin(), ports.end(), ComOrder);
  return ports;
}

}  // namespace pkgflash::serial
