#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"

namespace pkgflash::serial {

// One serial port of the machine, as `pkgflash ports` shows it. Fields the
// system does not know are empty.
struct PortInfo {
  std::string device;        // what --port takes: /dev/ttyUSB0, or COM3 on Windows
  std::string by_id;         // the stable name under /dev/serial/by-id, without the folder
  std::string by_path;       // the name under /dev/serial/by-path (the place on the USB bus), without the folder
  std::string vendor_id;     // USB, 4 lowercase hex digits
  std::string product_id;    // USB, 4 lowercase hex digits
  std::string serial_number;
  std::string manufacturer;
  std::string product;
  std::string driver;        // the kernel driver; on Windows the device object (\Device\VCP0)
};

// Where the Linux lister looks; tests point it at a made-up tree.
struct SysfsRoots {
  std::filesystem::path sys = "/sys";
  std::filesystem::path dev = "/dev";
};

// The ports of this machine, sorted by device: on Linux from sysfs, on Windows
// from the registry's SERIALCOMM list. A machine without ports gives none.
std::vector<PortInfo> ListPorts();

// The Linux lister on the given roots: every tty of /sys/class/tty backed by a
// device, except the placeholders the 8250 driver registers for ports that may
// not exist (platform devices).
std::vector<PortInfo> ListSysfsPorts(const SysfsRoots& roots);

// "/dev/ttyUSB0 (usb-FTDI_..., pci-0000:00:14.0-usb-0:2:1.0-port0, 0403:6001,
// serial A1B2, FTDI FT232R, ftdi_sio)".
std::string DescribePort(const PortInfo& port);

// How a --port name becomes the name handed to the link.
struct PortLookup {
  std::vector<PortInfo> ports;                          // what usb:... is matched against
  std::filesystem::path by_id_folder = "/dev/serial/by-id";      // where bare by-id names live
  std::filesystem::path by_path_folder = "/dev/serial/by-path";  // where bare by-path names live
};

// `usb:VID:PID[:SERIAL]` names the one port with those USB ids (and serial
// number); a bare name found under the by-id folder, or else under the
// by-path folder, is that path; any other
// name stands as it is. A malformed usb: name, or one that several ports
// match, is a Usage error; one that no port matches is a Port error.
Expected<std::string> ResolvePortName(const std::string& name, const PortLookup& lookup);

// A lookup for `names`: the machine's ports are listed only when a usb:
// name needs them.
PortLookup LookupFor(const std::vector<std::string>& names);

// Two of the names given lead to one device.
struct SameDevice {
  std::size_t first = 0;   // index of the earlier name
  std::size_t second = 0;  // index of the later name
};

// What every name of a front end's list resolved to.
struct ResolvedPorts {
  std::vector<Expected<std::string>> names;  // ResolvePortName of each, in order
  // Two names for one device would program one product twice at once: the
  // first such pair by its later name (then by its earlier), among the names
  // that resolved. None when every name stands for its own device.
  std::optional<SameDevice> same_device;
};

// Resolves each name of `names` and checks that no two lead to one device
// (one resolved name, or one DeviceIdentity). Each front end decides what a
// name that resolved to nothing costs.
ResolvedPorts ResolvePorts(const std::vector<std::string>& names, const PortLookup& lookup);

// The link in `folder` that leads to the device `port_path` leads to, as a
// full path; empty when none does, when either cannot be followed, and on
// Windows (which has no such folders).
std::string LinkLeadingTo(const std::string& port_path, const std::filesystem::path& folder);

// How the station names a slot: the by-path name of its device without the
// folder (the rack position, which stays when an adapter is swapped), else
// the name as the operator gave it. `path` is the resolved name.
std::string SlotName(const std::string& given, const std::string& path,
                     const std::filesystem::path& by_path_folder = "/dev/serial/by-path");

}  // namespace pkgflash::serial
