/*
 * Turns --port names into the names handed to the link and checks a list of them. A usb: name is
 * matched by USB ids against listed ports. A bare name is tried as a link under the by-id folder,
 * then the by-path folder. Any other name passes unchanged. ResolvePorts resolves each name, then
 * compares pairs by resolved text or DeviceIdentity. LookupFor lists the machine's ports only when
 * some name starts with usb:, and otherwise leaves the list that ResolveUsbName searches empty.
 */
#include <algorithm>
#include <cctype>
#include <system_error>

#include "serial/port_list.h"
#include "serial/port.h"

namespace pkgflash::serial {
namespace {

std::string Lowercase(std::string text) {
  // Goes through unsigned char so that tolower never sees a negative value; the ids are then
  // compared with the lowercase hex that PortInfo holds.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool IsUsbId(const std::string& text) {
  // Exactly four hex digits of either case; "403" or "04g3" fail.
  return text.size() == 4 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return std::isxdigit(c) != 0;
         });
}

// Keeps empty fields, so "a::b" gives "a", "", "b". At the last field `end` is npos, and substr
// clamps the length to the rest of the text.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// `usage` picks a Usage error, which means the name itself is wrong; otherwise the error is a Port
// error.
Error Refused(std::string message, bool usage) {
  return Error{usage ? ErrorKind::Usage : ErrorKind::Port, std::move(message)};
}

std::string Listing(const std::vector<PortInfo>& ports) {
  std::string text;
  // Each port goes on its own indented line, to be appended to an error message.
  for (const PortInfo& port : ports) text += "\n  " + DescribePort(port);
  return text;
}

Expected<std::string> ResolveUsbName(const std::string& name, const PortLookup& lookup) {
  // usb:VID:PID or usb:VID:PID:SERIAL; the serial number may itself hold ':'.
  const std::vector<std::string> parts = Split(name, ':');
  if (parts.size() < 3 || !IsUsbId(parts[1]) || !IsUsbId(parts[2])) {
    return Refused("--port " + name + ": expected usb:VID:PID or usb:VID:PID:SERIAL, VID and PID of 4 hex digits",
                   true);
  }
  const std::string vendor = Lowercase(parts[1]);
  const std::string product = Lowercase(parts[2]);
  // The leading 4 is the length of "usb:". For "usb:0403:6001:A1:B2" the start is 4+4+1+4+1 = 14,
  // giving the serial "A1:B2" with its colon intact.
  const std::size_t serial_start = parts.size() > 3 ? 4 + parts[1].size() + 1 + parts[2].size() + 1 : 0;
  const bool want_serial = parts.size() > 3;
  // A trailing colon, as in "usb:0403:6001:", asks for an empty serial number and so matches only
  // ports that report none.
  const std::string serial = want_serial ? name.substr(serial_start) : std::string();
  std::vector<PortInfo> matches;
  for (const PortInfo& port : lookup.ports) {
    if (port.vendor_id == vendor && port.product_id == product && (!want_serial || port.serial_number == serial)) {
      matches.push_back(port);
    }
  }
  if (matches.size() == 1) return matches.front().device;
  if (matches.empty()) {
    return Refused("--port " + name + ": no serial port has these USB ids" +
                       (lookup.ports.empty() ? std::string("; this machine has no serial port")
                                             : "; the ports are:" + Listing(lookup.ports)),
                   false);
  }
  // Several matches are a Usage error, because the user must name the port more narrowly.
  return Refused("--port " + name + ": " + std::to_string(matches.size()) +
                     " ports match; name one by its serial number (usb:VID:PID:SERIAL) or its path:" +
                     Listing(matches),
                 true);
}

}  // namespace

std::string DescribePort(const PortInfo& port) {
  std::vector<std::string> details;
  if (!port.by_id.empty()) details.push_back(port.by_id);
  if (!port.by_path.empty()) details.push_back(port.by_path);
  if (!port.vendor_id.empty()) details.push_back(port.vendor_id + ":" + port.product_id);
  if (!port.serial_number.empty()) details.push_back("serial " + port.serial_number);
  std::string maker = port.manufacturer;
  if (!port.product.empty()) maker += (maker.empty() ? "" : " ") + port.product;
  if (!maker.empty()) details.push_back(maker);
  if (!port.driver.empty()) details.push_back(port.driver);
  std::string text = port.device;
  for (std::size_t i = 0; i < details.size(); ++i) text += (i == 0 ? " (" : ", ") + details[i];
  if (!details.empty()) text += ")";
  return text;
}

Expected<std::string> ResolvePortName(const std::string& name, const PortLookup& lookup) {
  if (name.empty()) return Refused("--port is empty", true);
  // `rfind(..., 0)` is a prefix test, so only a leading "usb:" counts.
  if (name.rfind("usb:", 0) == 0) return ResolveUsbName(name, lookup);
  // Only names without a path separator are looked up in the folders, by-id first; the first
  // existing link wins. An empty folder is skipped, and an error from exists counts as absent.
  if (name.find('/') == std::string::npos && name.find('\\') == std::string::npos) {
    for (const std::filesystem::path* folder : {&lookup.by_id_folder, &lookup.by_path_folder}) {
      if (folder->empty()) continue;
      std::error_code error;
      const std::filesystem::path link = *folder / name;
      if (std::filesystem::exists(link, error)) return link.string();
    }
  }
  // For example, COM3 or /dev/ttyUSB0 stays as it is given.
  return name;
}

PortLookup LookupFor(const std::vector<std::string>& names) {
  PortLookup lookup;
  for (const std::string& name : names) {
    if (name.rfind("usb:", 0) == 0) {
      // One listing serves every name, so the search stops at the first usb: name.
      lookup.ports = ListPorts();
      break;
    }
  }
  return lookup;
}

ResolvedPorts ResolvePorts(const std::vector<std::string>& names, const PortLookup& lookup) {
  ResolvedPorts resolved;
  std::vector<std::string> identities;
  for (const std::string& name : names) {
    resolved.names.push_back(ResolvePortName(name, lookup));
    const Expected<std::string>& port = resolved.names.back();
    // A name that failed to resolve gets an empty identity and is skipped when pairs are compared.
    identities.push_back(port ? DeviceIdentity(*port) : std::string());
  }
  // `i` runs over later names and `j` over earlier ones, and the search stops at the first pair.
  // For the names x, y, x, y this yields (0, 2) before (1, 3).
  for (std::size_t i = 0; i < names.size() && !resolved.same_device; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const Expected<std::string>& a = resolved.names[j];
      const Expected<std::string>& b = resolved.names[i];
      if (!a || !b) continue;
      // An empty identity never matches, so names that lead to no device clash only when their
      // resolved text is equal.
      if (*a == *b || (!identities[i].empty() && identities[i] == identities[j])) {
        resolved.same_device = SameDevice{j, i};
        break;
      }
    }
  }
  return resolved;
}

}  // namespace pkgflash::serial
