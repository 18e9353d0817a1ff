/*
 * Builds the station window over simulated products. Products are started first; OpenWindow then
 * writes the two-entry package (signed when signing_key_ is set), loads it with admission_,
 * prepares the station over the products' ports and the log, applies adjust_setup_, and shows the
 * window. Tests read the tiles and the JSON-lines log. TearDown closes the window before the
 * products stop.
 */
#include "tests/app/station_fixture.h"

#include <QLabel>
#include <QTest>
#include <fstream>
#include <string>

namespace pkgflash::test {
namespace {

// Byte i is first + i, wrapping at 256: from 0x10, the 1000 bytes run up to 0xFF, then 0x00
// onward.
Bytes Image(std::uint32_t size, std::uint8_t first) {
  Bytes image(size);
  for (std::uint32_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(first + i);
  return image;
}

}  // namespace

const TargetId StationWindowTest::kMotor = [] { TargetId id; id.fill(1); return id; }();
const TargetId StationWindowTest::kPanel = [] { TargetId id; id.fill(2); return id; }();

void StationWindowTest::TearDown() {
  // The window goes first, while the products it talks to are still running.
  window_.reset();
  products_.clear();
}

std::filesystem::path StationWindowTest::WritePackage() {
  // The images a product should receive, built with the same sizes and first bytes as the two
  // entries, so tests can compare them.
  motor_image_ = Image(1000, 0x10);
  panel_image_ = Image(600, 0x80);
  PackageBytes package;
  package.Header("rack product", 2).Entry(1, "motor", 1000, 0x10).Entry(2, "panel", 600, 0x80);
  return scratch_.Write("product.pkg", signing_key_ ? Signed(package.bytes, *signing_key_) : package.bytes);
}

void StationWindowTest::StartProducts(std::size_t count, const std::function<sim::FaultOptions(std::size_t)>& faults) {
  for (std::size_t k = 0; k < count; ++k) {
    auto product = std::make_unique<sim::SimulatedProduct>(std::vector<TargetId>{kMotor, kPanel},
                                                           faults ? faults(k) : sim::FaultOptions{});
    std::string error;
    ASSERT_TRUE(product->Start(&error)) << error;
    products_.push_back(std::move(product));
  }
}

void StationWindowTest::OpenWindow(std::vector<std::string> ports, station::StationSettings settings) {
  // With no names given, the window gets one port per started product, in start order, so
  // StartProducts must come before this call.
  if (ports.empty()) {
    for (const auto& product : products_) ports.push_back(product->port_path());
  }
  Expected<app::station_window::LoadedPackage> package =
      app::station_window::LoadStationPackage(WritePackage().string(), admission_);
  ASSERT_TRUE(package) << package.error().message;
  // A log path set by the test is kept as it is.
  if (log_path_.empty()) log_path_ = scratch_.path() / "log" / "station.jsonl";
  Expected<app::station_window::StationSetup> setup =
      app::station_window::PrepareStation(ports, settings.baud, log_path_.string(), {});
  ASSERT_TRUE(setup) << setup.error().message;
  setup->package = std::move(*package);
  setup->settings = settings;
  // The adjustment runs last, so it sees the final package and settings.
  if (adjust_setup_) adjust_setup_(*setup);
  window_ = std::make_unique<app::station_window::StationWindow>(std::move(*setup));
  // A 1366×768 screen less the window's title bar and the task bar.
  window_->resize(1366, 720);
  window_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
}

QString StationWindowTest::Label(const char* name) const {
  auto* label = window_->findChild<QLabel*>(QLatin1String(name));
  EXPECT_NE(label, nullptr) << name;
  return label ? label->text() : QString();
}

bool StationWindowTest::WaitFor(const std::function<bool()>& done, int ms) { return QTest::qWaitFor(done, ms); }

// With no tiles at all this returns true.
bool StationWindowTest::AllTiles(const QString& state) const {
  for (std::size_t i = 0; i < window_->tiles().size(); ++i) {
    if (State(i) != state) return false;
  }
  return true;
}

std::vector<nlohmann::json> StationWindowTest::LogRecords() const {
  std::vector<nlohmann::json> records;
  std::ifstream in(log_path_);
  for (std::string line; std::getline(in, line);) {
    // Blank lines are skipped; a line that is not JSON makes parse throw.
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

std::vector<nlohmann::json> StationWindowTest::ProductRecords() const {
  std::vector<nlohmann::json> products;
  for (const nlohmann::json& record : LogRecords()) {
    // Records without a "record" field give "" and are left out.
    if (record.value("record", "") == "product") products.push_back(record);
  }
  return products;
}

}  // namespace pkgflash::test
