// `pkgflash ports`: the serial ports of the machine.
#include <cstdio>
#include <memory>

#include "cli/commands.h"
#include "cli/port_list_json.h"
#include "package/printable_text.h"
#include "serial/port_list.h"

namespace pkgflash::cli {
namespace {

Status RunPorts(bool json) {
  const std::vector<serial::PortInfo> ports = serial::ListPorts();
  if (json) {
    std::printf("%s\n", PortListJson(ports).dump(2).c_str());
    return {};
  }
  if (ports.empty()) std::fprintf(stderr, "pkgflash: no serial ports found\n");
  // A device names itself (manufacturer, product, serial number): escaped, as any text it could send.
  for (const serial::PortInfo& port : ports) std::printf("%s\n", PrintableText(serial::DescribePort(port)).c_str());
  return {};
}

}  // namespace

void AddPortsCommand(CLI::App& app, CommandAction& run) {
  auto json = std::make_shared<bool>(false);
  CLI::App* ports = app.add_subcommand(
      "ports",
      "List the serial ports of this machine, one a line: the device (what --port takes), its "
      "names under /dev/serial/by-id and /dev/serial/by-path, USB vendor:product id, serial number, manufacturer and "
      "product, and the driver.");
  ports->add_flag("--json", *json, "print a JSON array instead, one object per port");
  ports->callback([json, &run] { run = [json] { return RunPorts(*json); }; });
}

}  // namespace pkgflash::cli
