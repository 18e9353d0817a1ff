/*
 * Builds the ports command's JSON: an array holding one object per port, in the list's order, with
 * keys in a fixed order.
 */
#include "cli/port_list_json.h"

namespace pkgflash::cli {

nlohmann::ordered_json PortListJson(const std::vector<serial::PortInfo>& ports) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const serial::PortInfo& port : ports) {
    list.push_back({{"device", port.device},
                    {"by_id", port.by_id.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(port.by_id)},
                    {"by_path", port.by_path.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(port.by_path)},
                    {"vendor_id", port.vendor_id},
                    {"product_id", port.product_id},
                    {"serial_number", port.serial_number},
                    {"manufacturer", port.manufacturer},
                    {"product", port.product},
                    {"driver", port.driver}});
  }
  return list;
}

}  // namespace pkgflash::cli
