/*
 * Words the refusal of two --port names that resolve to one device; the resolved pair's indices
 * must lie within given.
 */
#include "cli/port_names.h"

namespace pkgflash::cli {

std::string SameDevice(const std::vector<std::string>& given, const serial::ResolvedPorts& resolved) {
  if (!resolved.same_device) return {};
  return "--port " + given[resolved.same_device->first] + " and --port " + given[resolved.same_device->second] +
         " name the same device";
}

}  // namespace pkgflash::cli
