// The Linux port lister on a made-up sysfs and /dev, shaped as the kernel lays
// them out, and once on this machine's own; port names resolved against them.
#include "serial/port_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <utility>

#include "tests/serial/pty_peer.h"

namespace pkgflash::serial {
namespace {

namespace fs = std::filesystem;

class FakeMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pkgflash-sysfs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    roots_ = {root_ / "sys", root_ / "dev"};
    const fs::path usb = "devices/pci0000:00/0000:00:14.0/usb1";
    // An FTDI adapter: tty below the usb-serial port, below the interface,
    // below the USB device that has the ids.
    UsbDevice(usb / "1-2", "0403", "6001", "A12345", "FTDI", "FT232R USB UART");
    Tty("ttyUSB0", usb / "1-2/1-2:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    ByIdLink("usb-FTDI_FT232R_USB_UART_A12345-if00-port0", "ttyUSB0");
    // Two CDC-ACM boards of the same kind: tty right below the interface.
    UsbDevice(usb / "1-3", "2341", "0043", "B1", "Arduino", "Uno");
    Tty("ttyACM0", usb / "1-3/1-3:1.0", "usb", "cdc_acm");
    ByPathLink("pci-0000:00:14.0-usb-0:3:1.0", "ttyACM0");
    UsbDevice(usb / "1-4", "2341", "0043", "B2", "Arduino", "Uno");
    Tty("ttyACM1", usb / "1-4/1-4:1.0", "usb", "cdc_acm");
    // A real UART on the PNP bus, behind the serial core's own devices.
    Tty("ttyS0", "devices/pnp0/00:01/00:01:0/00:01:0.0", "serial-base", "port");
    Link(root_ / "sys/devices/pnp0/00:01/00:01:0/subsystem", "../../../../bus/serial-base");
    Link(root_ / "sys/devices/pnp0/00:01/subsystem", "../../../bus/pnp");
    Link(root_ / "sys/devices/pnp0/00:01/driver", "../../../bus/pnp/drivers/serial");
    // A placeholder the 8250 driver registers on the platform bus, and a
    // virtual terminal without a device: neither is a port.
    Tty("ttyS1", "devices/platform/serial8250/tty/ttyS1", "platform", "serial8250");
    fs::create_directories(root_ / "sys/class/tty/tty1");
    Write(root_ / "dev/tty1", "");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  static void Link(const fs::path& link, const fs::path& target) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
  }
  void UsbDevice(const fs::path& at, const std::string& vid, const std::string& pid, const std::string& serial,
                 const std::string& maker, const std::string& product) {
    const fs::path dir = root_ / "sys" / at;
    Write(dir / "idVendor", vid + "\n");
    Write(dir / "idProduct", pid + "\n");
    Write(dir / "serial", serial + "\n");
    Write(dir / "manufacturer", maker + "\n");
    Write(dir / "product", product + "\n");
  }
  // /sys/class/tty/NAME/device -> the device folder, with its bus and driver.
  void Tty(const std::string& name, const fs::path& device, const std::string& bus, const std::string& driver) {
    const fs::path dir = root_ / "sys" / device;
    fs::create_directories(dir);
    Link(dir / "subsystem", root_ / "sys/bus" / bus);
    Link(dir / "driver", root_ / "sys/bus" / bus / "drivers" / driver);
    Link(root_ / "sys/class/tty" / name / "device", dir);
    Write(root_ / "dev" / name, "");
  }
  void ByIdLink(const std::string& name, const std::string& device) {
    Link(root_ / "dev/serial/by-id" / name, fs::path("../..") / device);
  }
  void ByPathLink(const std::string& name, const std::string& device) {
    Link(root_ / "dev/serial/by-path" / name, fs::path("../..") / device);
  }
  std::string Dev(const std::string& name) const { return (root_ / "dev" / name).string(); }

  fs::path root_;
  SysfsRoots roots_;
};

TEST_F(FakeMachine, ListsEachPortWithWhatSysfsKnows) {
  const std::vector<PortInfo> ports = ListSysfsPorts(roots_);
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0].device, Dev("ttyACM0"));
  EXPECT_EQ(ports[0].driver, "cdc_acm");
  EXPECT_EQ(ports[0].serial_number, "B1");
  EXPECT_EQ(ports[0].by_path, "pci-0000:00:14.0-usb-0:3:1.0");
  EXPECT_EQ(DescribePort(ports[0]), Dev("ttyACM0") + " (pci-0000:00:14.0-usb-0:3:1.0, 2341:0043, serial B1, Arduino Uno, cdc_acm)");
  EXPECT_EQ(ports[3].by_path, "");
  EXPECT_EQ(ports[1].device, Dev("ttyACM1"));
  EXPECT_EQ(ports[2].device, Dev("ttyS0"));
  EXPECT_EQ(ports[2].driver, "serial");
  EXPECT_EQ(ports[2].vendor_id, "");
  const PortInfo& ftdi = ports[3];
  EXPECT_EQ(ftdi.device, Dev("ttyUSB0"));
  EXPECT_EQ(ftdi.by_id, "usb-FTDI_FT232R_USB_UART_A12345-if00-port0");
  EXPECT_EQ(ftdi.vendor_id, "0403");
  EXPECT_EQ(ftdi.product_id, "6001");
  EXPECT_EQ(ftdi.serial_number, "A12345");
  EXPECT_EQ(ftdi.manufacturer, "FTDI");
  EXPECT_EQ(ftdi.product, "FT232R USB UART");
  EXPECT_EQ(ftdi.driver, "ftdi_sio");
  EXPECT_EQ(DescribePort(ftdi), Dev("ttyUSB0") +
                                    " (usb-FTDI_FT232R_USB_UART_A12345-if00-port0, 0403:6001, serial A12345, "
                                    "FTDI FT232R USB UART, ftdi_sio)");
  EXPECT_EQ(DescribePort(ports[2]), Dev("ttyS0") + " (serial)");
}

TEST_F(FakeMachine, ResolvesPortNames) {
  const PortLookup lookup{ListSysfsPorts(roots_), root_ / "dev/serial/by-id", root_ / "dev/serial/by-path"};
  const struct {
    std::string name;
    std::string resolved;  // when it resolves
    std::string error;     // a part of the error otherwise
    bool usage_error;
  } cases[] = {
      {"/dev/ttyUSB7", "/dev/ttyUSB7", "", false},  // a path stands as it is
      {"COM3", "COM3", "", false},
      {"ttyUSB0", "ttyUSB0", "", false},  // a name in /dev: the link looks it up there
      {"usb-FTDI_FT232R_USB_UART_A12345-if00-port0",
       (root_ / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0").string(), "", false},
      {"pci-0000:00:14.0-usb-0:3:1.0", (root_ / "dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0").string(), "", false},
      {"pci-0000:00:14.0-usb-0:9:1.0", "pci-0000:00:14.0-usb-0:9:1.0", "", false},  // no such link: as it is
      {"usb:0403:6001", Dev("ttyUSB0"), "", false},
      {"usb:0403:6001:A12345", Dev("ttyUSB0"), "", false},
      {"USB:0403:6001", "USB:0403:6001", "", false},  // not the usb: form; an ordinary name
      {"usb:2341:0043:B2", Dev("ttyACM1"), "", false},
      {"usb:2341:0043", "", "2 ports match; name one by its serial number", true},
      {"usb:0403:6001:WRONG", "", "no serial port has these USB ids", false},
      {"usb:1234:5678", "", "the ports are:\n  " + Dev("ttyACM0"), false},
      {"usb:403:6001", "", "expected usb:VID:PID or usb:VID:PID:SERIAL", true},
      {"usb:0403", "", "expected usb:VID:PID", true},
      {"usb:04g3:6001", "", "expected usb:VID:PID", true},
      {"", "", "--port is empty", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Expected<std::string> port = ResolvePortName(c.name, lookup);
    if (c.error.empty()) {
      ASSERT_TRUE(port.ok()) << port.error().message;
      EXPECT_EQ(*port, c.resolved);
    } else {
      ASSERT_FALSE(port.ok()) << *port;
      EXPECT_NE(port.error().message.find(c.error), std::string::npos) << port.error().message;
      EXPECT_EQ(port.error().kind, c.usage_error ? ErrorKind::Usage : ErrorKind::Port);
    }
  }
  // Several matches list each of them.
  const std::string both = ResolvePortName("usb:2341:0043", lookup).error().message;
  EXPECT_NE(both.find(Dev("ttyACM0")), std::string::npos) << both;
  EXPECT_NE(both.find(Dev("ttyACM1")), std::string::npos) << both;
  // No ports at all says so.
  EXPECT_NE(ResolvePortName("usb:0403:6001", PortLookup{}).error().message.find("this machine has no serial port"),
            std::string::npos);
}

// A front end's list of names: each resolved, and two that lead to one
// device (by name, by a link, by usb: ids) found by the later of them;
// a name that resolves to nothing is left to the front end.
TEST_F(FakeMachine, ResolvesAListAndFindsOneDeviceNamedTwice) {
  const PortLookup lookup{ListSysfsPorts(roots_), root_ / "dev/serial/by-id"};
  const std::string by_id = "usb-FTDI_FT232R_USB_UART_A12345-if00-port0";
  const struct {
    std::vector<std::string> names;
    std::optional<std::pair<std::size_t, std::size_t>> same;
  } cases[] = {
      {{Dev("ttyUSB0"), Dev("ttyACM0")}, std::nullopt},
      {{Dev("ttyACM0"), Dev("ttyUSB0"), "usb:0403:6001"}, std::pair{1u, 2u}},
      {{by_id, Dev("ttyACM0"), Dev("ttyUSB0")}, std::pair{0u, 2u}},
      {{"usb:1234:5678", Dev("ttyACM0"), "usb:1234:5678", Dev("ttyACM0")}, std::pair{1u, 3u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front() + ", " + c.names[1]);
    const ResolvedPorts resolved = ResolvePorts(c.names, lookup);
    ASSERT_EQ(resolved.names.size(), c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(resolved.names[i].ok(), ResolvePortName(c.names[i], lookup).ok()) << i;
    }
    ASSERT_EQ(resolved.same_device.has_value(), c.same.has_value());
    if (c.same) {
      EXPECT_EQ(resolved.same_device->first, c.same->first);
      EXPECT_EQ(resolved.same_device->second, c.same->second);
    }
  }
}

// The station names a slot by its rack position when the device has one,
// whichever name led to it.
TEST_F(FakeMachine, NamesASlotByItsPlaceOnTheBus) {
  const fs::path by_path = root_ / "dev/serial/by-path";
  const std::string place = "pci-0000:00:14.0-usb-0:3:1.0";
  EXPECT_EQ(LinkLeadingTo(Dev("ttyACM0"), by_path), (by_path / place).string());
  EXPECT_EQ(SlotName("usb:2341:0043:B1", Dev("ttyACM0"), by_path), place);
  EXPECT_EQ(SlotName("ttyUSB0", Dev("ttyUSB0"), by_path), "ttyUSB0");
  EXPECT_EQ(SlotName("/dev/nowhere", "/dev/nowhere", by_path), "/dev/nowhere");
  EXPECT_EQ(SlotName("ttyACM0", Dev("ttyACM0"), root_ / "no-such-folder"), "ttyACM0");
}

TEST(PortList, ThisMachineListsOnlyDevicesThatExist) {
  // A pseudo-terminal is open meanwhile: it has no device behind it and is
  // not listed, and a machine without USB ports lists what it has or nothing.
  testing::PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  for (const PortInfo& port : ListPorts()) {
    SCOPED_TRACE(port.device);
    EXPECT_NE(port.device, peer.path());
    EXPECT_TRUE(fs::exists(port.device));
    if (!port.by_id.empty()) {
      EXPECT_TRUE(fs::exists(fs::path("/dev/serial/by-id") / port.by_id));
    }
  }
}

}  // namespace
}  // namespace pkgflash::serial
