// `pkgflash ports --json`: a port without a by-id name says so with null, as
// the run log's device does, rather than with an empty name.
#include "cli/port_list_json.h"

#include <gtest/gtest.h>

namespace pkgflash::cli {
namespace {

TEST(PortListJson, ByIdAndByPathAreNullWhenThePortHasNone) {
  serial::PortInfo adapter;
  adapter.device = "/dev/ttyUSB0";
  adapter.by_id = "usb-FTDI_FT232R_USB_UART_A12345-if00-port0";
  adapter.by_path = "pci-0000:00:14.0-usb-0:2:1.0-port0";
  adapter.vendor_id = "0403";
  adapter.product_id = "6001";
  adapter.driver = "ftdi_sio";
  serial::PortInfo built_in;
  built_in.device = "/dev/ttyS0";
  built_in.driver = "serial8250";

  const nlohmann::ordered_json list = PortListJson({adapter, built_in});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].dump(),
            R"({"device":"/dev/ttyUSB0","by_id":"usb-FTDI_FT232R_USB_UART_A12345-if00-port0",)"
            R"("by_path":"pci-0000:00:14.0-usb-0:2:1.0-port0","vendor_id":"0403",)"
            R"("product_id":"6001","serial_number":"","manufacturer":"","product":"","driver":"ftdi_sio"})");
  EXPECT_TRUE(list[1].at("by_id").is_null());
  EXPECT_TRUE(list[1].at("by_path").is_null());
  EXPECT_EQ(list[1].at("vendor_id"), "");
  EXPECT_EQ(PortListJson({}).dump(), "[]");
}

}  // namespace
}  // namespace pkgflash::cli
