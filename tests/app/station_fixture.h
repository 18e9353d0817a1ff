#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/station/station_setup.h"
#include "app/station/station_tile.h"
#include "app/station/station_window.h"
#include "sim/simulated_product.h"
#include "tests/app/signed_packages.h"
#include "tests/package/package_bytes.h"
#include "trust/trust_policy.h"

namespace pkgflash::test {

// The real station window over simulated products, one pseudo-terminal per
// port, with its log in a scratch folder.
class StationWindowTest : public ::testing::Test {
 protected:
  static const TargetId kMotor;
  static const TargetId kPanel;

  void TearDown() override;

  // The package every product is programmed with: two entries.
  std::filesystem::path WritePackage();
  // Starts `count` products; `faults(k)` gives product k's (from 0).
  void StartProducts(std::size_t count, const std::function<sim::FaultOptions(std::size_t)>& faults = {});
  // The window over the products' ports (or the given names), with its log
  // at `log_path_` (a scratch file unless set), shown at the size of a
  // 1366×768 screen.
  void OpenWindow(std::vector<std::string> ports = {}, station::StationSettings settings = {});

  app::station_window::StationTile& Tile(std::size_t port) const { return *window_->tiles().at(port); }
  QString State(std::size_t port) const { return Tile(port).texts().state; }
  QString Label(const char* name) const;
  // Waits, with the message loop running, until `done`.
  static bool WaitFor(const std::function<bool()>& done, int ms);
  bool AllTiles(const QString& state) const;
  // The log's records, one JSON object a line.
  std::vector<nlohmann::json> LogRecords() const;
  std::vector<nlohmann::json> ProductRecords() const;

  // Changes the checked setup before the window starts from it (a store, say).
  std::function<void(app::station_window::StationSetup&)> adjust_setup_;
  Bytes motor_image_;
  Bytes panel_image_;
  ScratchDir scratch_;
  std::filesystem::path log_path_;
  // Set by a test before OpenWindow: the package is signed with it, and
  // loaded with these keys and digest.
  std::optional<TestKey> signing_key_;
  trust::AdmissionOptions admission_;
  std::vector<std::unique_ptr<sim::SimulatedProduct>> products_;
  std::unique_ptr<app::station_window::StationWindow> window_;
};

}  // namespace pkgflash::test
