// The serial ports of a Linux machine, from sysfs: /sys/class/tty/NAME/device
// leads to the device behind each tty, and for USB adapters further up to the
// USB device with its ids and texts.
#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>

#include "serial/port_list.h"

namespace pkgflash::serial {
namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute file; empty when it is absent.
std::string Attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The last part of the path a symlink leads to ("ftdi_sio" for .../drivers/ftdi_sio).
std::string LinkName(const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  return error ? std::string() : target.filename().string();
}

// The USB device above `device` (the folder with idVendor), or an empty path.
// A usb-serial port sits below its interface, which sits below the device.
fs::path UsbDeviceAbove(fs::path device, const fs::path& sys_root) {
  std::error_code error;
  for (int level = 0; level < 4 && !device.empty(); ++level) {
    if (fs::exists(device / "idVendor", error)) return device;
    if (device == sys_root || device == device.root_path()) break;
    device = device.parent_path();
  }
  return {};
}

// The name of the link in `folder` (by-id or by-path) for each device path,
// by the path the link leads to.
std::map<fs::path, std::string> LinkNames(const fs::path& folder) {
  std::map<fs::path, std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code resolve_error;
    const fs::path target = fs::canonical(it->path(), resolve_error);
    if (!resolve_error) names.emplace(target, it->path().filename().string());
  }
  return names;
}

}  // namespace

std::vector<PortInfo> ListSysfsPorts(const SysfsRoots& roots) {
  std::vector<PortInfo> ports;
  std::error_code error;
  const fs::path sys_root = fs::weakly_canonical(roots.sys, error);
  const std::map<fs::path, std::string> by_id = LinkNames(roots.dev / "serial" / "by-id");
  const std::map<fs::path, std::string> by_path = LinkNames(roots.dev / "serial" / "by-path");
  for (fs::directory_iterator it(roots.sys / "class" / "tty", error), end; !error && it != end;
       it.increment(error)) {
    const fs::path tty = it->path();
    std::error_code device_error;
    // Virtual terminals and pseudo-terminals have no device behind them.
    fs::path device = fs::canonical(tty / "device", device_error);
    if (device_error) continue;
    // Since Linux 6.4 the serial core puts its own port and controller devices
    // (bus "serial-base") between the tty and the hardware.
    std::string subsystem = LinkName(device / "subsystem");
    while (subsystem == "serial-base" && device.has_parent_path() && device != sys_root) {
      device = device.parent_path();
      subsystem = LinkName(device / "subsystem");
    }
    // The 8250 driver registers placeholder ports on the platform bus whether
    // or not a UART is there.
    if (subsystem == "platform") continue;

    PortInfo port;
    port.device = (roots.dev / tty.filename()).string();
    port.driver = LinkName(device / "driver");
    std::error_code canonical_error;
    const fs::path device_node = fs::canonical(port.device, canonical_error);
    if (!canonical_error) {
      if (const auto name = by_id.find(device_node); name != by_id.end()) port.by_id = name->second;
      if (const auto name = by_path.find(device_node); name != by_path.end()) port.by_path = name->second;
    }
    const fs::path usb = UsbDeviceAbove(device, sys_root);
    if (!usb.empty()) {
      port.vendor_id = Attribute(usb / "idVendor");
      port.product_id = Attribute(usb / "idProduct");
      port.serial_number = Attribute(usb / "serial");
      port.manufacturer = Attribute(usb / "manufacturer");
      port.product = Attribute(usb / "product");
    }
    ports.push_back(std::move(port));
  }
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
  return ports;
}

std::vector<PortInfo> ListPorts() { return ListSysfsPorts({}); }

}  // namespace pkgflash::serial
